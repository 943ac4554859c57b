/*
 * Answers from fixed values, uname and the environment, keeping nothing between calls.
 */
#include "platform/system.hpp"

#include "platform/paths.hpp"

#include <sys/utsname.h>

#include <cstdlib>

namespace dubloom::platform {

std::string tool_folder() { return "mac"; }

std::string executable_name(std::string_view name) { return std::string(name); }

std::string architecture() {
  utsname name{};
  // A failed call gives an empty name.
  if (::uname(&name) != 0) return {};
  return name.machine;
}

std::filesystem::path log_directory() {
  // An empty value counts as unset; it would otherwise give the relative path "DubLoom".
  if (const char* local = std::getenv("LOCALAPPDATA"); local && *local)
    return std::filesystem::path(local) / "DubLoom";
  return home_directory() / ".local" / "state" / "DubLoom";
}

}  // namespace dubloom::platform
