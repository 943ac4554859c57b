#include "platform/file_manager.hpp"

#include <windows.h>
#include <shellapi.h>

#include <system_error>

namespace dubloom::platform {

namespace {

// The shell's default "open" action: Explorer for a folder, the registered application for
// a file. ShellExecuteW reports failure as a value of 32 or less.
void shell_open(const std::filesystem::path& path) {
  const auto result = reinterpret_cast<INT_PTR>(
      ::ShellExecuteW(nullptr, L"open", path.wstring().c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  if (result <= 32) throw std::system_error(static_cast<int>(::GetLastError()), std::system_category(), "ShellExecuteW open");
}

}  // namespace

void open_folder(const std::filesystem::path& folder) { shell_open(folder); }

void open_file(const std::filesystem::path& file) { shell_open(file); }

}  // namespace dubloom::platform
