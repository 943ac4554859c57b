/*
 * Hands text back as an unchanged copy, because the line feed already is the separator here and
 * the replacing loop is not reached.
 */
#include "platform/text_lines.hpp"

namespace dubloom::platform {

std::string_view line_separator() { return "\n"; }

std::string with_line_separators(std::string_view text) {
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
