/*
 * Supplies the separator with which with_line_separators() returns its text unchanged.
 */
#include "platform/text_lines.hpp"

namespace dubloom::platform {

std::string_view line_separator() { return "\n"; }

}  // namespace dubloom::platform
