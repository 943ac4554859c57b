/*
 * Answers from fixed values, the system's processor information and the environment, keeping
 * nothing between calls.
 */
#include "platform/system.hpp"

#include "platform/environment.hpp"
#include "platform/paths.hpp"
#include "platform/windows_support.hpp"

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

namespace dubloom::platform {

std::string tool_folder() { return "win"; }

std::string executable_name(std::string_view name) { return std::string(name) + ".exe"; }

std::string architecture() {
  SYSTEM_INFO info{};
  // A 32-bit build on x64 Windows gets AMD64 here, where GetSystemInfo would report INTEL.
  GetNativeSystemInfo(&info);
  switch (info.wProcessorArchitecture) {
    case PROCESSOR_ARCHITECTURE_AMD64: return "x86_64";
    case PROCESSOR_ARCHITECTURE_ARM64: return "arm64";
    case PROCESSOR_ARCHITECTURE_INTEL: return "x86";
    // Other processors give an empty name, so callers must expect one.
    default: return {};
  }
}

std::filesystem::path log_directory() {
  if (const auto local = environment("LOCALAPPDATA"); local && !local->empty())
    return std::filesystem::path(win::wide(*local)) / L"DubLoom";
  return home_directory() / L".local" / L"state" / L"DubLoom";
}

}  // namespace dubloom::platform
