/*
 * Queries the running system on each call and keeps nothing: the kernel names the machine, the
 * environment may redirect logs.
 */
#include "platform/system.hpp"

#include "platform/paths.hpp"

#include <sys/utsname.h>

#include <cstdlib>

namespace dubloom::platform {

bool windows() { return false; }

std::string architecture() {
  utsname name{};
  if (::uname(&name) != 0) return {};
  return name.machine;
}

std::filesystem::path log_directory() {
  // An empty variable counts as unset.
  if (const char* local = std::getenv("LOCALAPPDATA"); local && *local)
    return std::filesystem::path(local) / "DubLoom";
  return home_directory() / ".local" / "state" / "DubLoom";
}

}  // namespace dubloom::platform
