/*
 * Answers the path questions on Linux from the environment, the password database and /proc.
 */
#include "platform/paths.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>

namespace dubloom::platform {

std::filesystem::path home_directory() {
  // An empty HOME counts as unset.
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  if (const passwd* entry = getpwuid(getuid()); entry && entry->pw_dir) return entry->pw_dir;
  return "/";
}

std::filesystem::path data_directory() {
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg) return xdg;
  return home_directory() / ".local" / "share";
}

std::filesystem::path executable_path() {
  std::error_code ec;
  // The kernel keeps this link pointing at the running binary; on failure the caller gets an empty
  // path, not an exception.
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path() : path;
}

std::string_view path_separators() { return "/"; }

bool same_path_component(const std::filesystem::path& a, const std::filesystem::path& b) {
  return a.native() == b.native();
}

bool writable(const std::filesystem::path& directory) {
  // Creating an entry takes both write and search permission on the directory.
  return ::access(directory.c_str(), W_OK | X_OK) == 0;
}

std::filesystem::path resolved_path(const std::filesystem::path& path) {
  return std::filesystem::weakly_canonical(std::filesystem::absolute(path));
}

}  // namespace dubloom::platform
