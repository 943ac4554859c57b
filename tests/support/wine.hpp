// What the programs of the Linux build that drive Windows programs under Wine share: the
// settings the Windows build's tests give them, and the names Wine gives this system's files.
#pragma once

#include "platform/environment.hpp"

#include <algorithm>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace dubloom::testing {

// A setting the test must be given (DUBLOOM_WINE_RUN, DUBLOOM_WINE_PREFIX, a program's path).
inline std::string setting(const char* name) {
  const auto value = platform::environment(name);
  if (!value || value->empty()) throw std::runtime_error(std::string(name) + " is not set");
  return *value;
}

// A path of this system as a Windows program under Wine names it (the Z: drive is /).
inline std::string windows_path(const std::filesystem::path& path) {
  std::string text = "Z:" + std::filesystem::absolute(path).string();
  std::replace(text.begin(), text.end(), '/', '\\');
  return text;
}

}  // namespace dubloom::testing
