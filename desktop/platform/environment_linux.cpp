/*
 * Wraps the C environment calls and copies their text into strings the caller owns.
 */
#include "platform/environment.hpp"

#include <cerrno>
#include <cstdlib>
#include <system_error>

namespace dubloom::platform {

std::optional<std::string> environment(const std::string& name) {
  if (const char* value = std::getenv(name.c_str())) return std::string(value);
  return std::nullopt;
}

void set_environment(const std::string& name, const std::optional<std::string>& value) {
  // The 1 replaces an existing value. An empty string leaves the variable set but empty; only
  // nullopt removes it.
  const int failed = value ? ::setenv(name.c_str(), value->c_str(), 1) : ::unsetenv(name.c_str());
  if (failed != 0) throw std::system_error(errno, std::generic_category(), "cannot set " + name);
}

std::vector<std::string> program_arguments(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + argc);
}

}  // namespace dubloom::platform
