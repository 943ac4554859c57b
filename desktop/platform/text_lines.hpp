// Text files for the user's other programs: each line feed is written as the platform's own
// line separator (CR LF on Windows, LF elsewhere).
#pragma once

#include <string>
#include <string_view>

namespace dubloom::platform {

// The platform's line separator.
std::string_view line_separator();

// The text with every line feed replaced by the platform's line separator.
inline std::string with_line_separators(std::string_view text) {
  const std::string_view separator = line_separator();
  if (separator == "\n") return std::string(text);
  std::string out;
  out.reserve(text.size() + text.size() / 16);
  for (const char c : text) {
    if (c == '\n') out += separator;
    else out += c;
  }
  return out;
}

}  // namespace dubloom::platform
