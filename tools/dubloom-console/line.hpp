// One line of the console's input: {"id": <any>, "command": "<name>", "args": [...]}.
#pragma once

#include "common/json.hpp"

#include <cstddef>
#include <string>
#include <string_view>

namespace dubloom::console {

// The longest line read: far above any command's arguments.
inline constexpr std::size_t MAX_LINE_BYTES = 16u << 20;  // 16 MiB

struct Line {
  Json id;  // null when absent
  std::string command;
  Json args;  // an empty list when absent
};

// Reads a line through the one way in for JSON (depth and size limits). Throws
// Json::parse_error for malformed text, std::invalid_argument when it is no object or names
// no command; `id` is filled as soon as it is known, so that a refusal can still carry it.
Line read_line(std::string_view text, Json& id);

}  // namespace dubloom::console
