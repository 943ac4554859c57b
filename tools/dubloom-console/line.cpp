/*
 * Turns one line of text into a Line, checking in an order that makes the id known before a bad
 * command is refused.
 */
#include "line.hpp"

#include <stdexcept>

namespace dubloom::console {

Line read_line(std::string_view text, Json& id) {
  JsonLimits limits;
  limits.max_bytes = MAX_LINE_BYTES;
  Json request = parse(text, limits);
  if (!request.is_object()) throw std::invalid_argument("not an object");
  Line line;
  line.id = request.value("id", Json());
  // For {"id": 7} the next check throws, yet the caller already holds 7.
  id = line.id;
  const auto command = request.find("command");
  if (command == request.end() || !command->is_string()) throw std::invalid_argument("no command");
  line.command = command->get<std::string>();
  const auto args = request.find("args");
  // Only a missing key becomes []; an explicit null stays null.
  line.args = args == request.end() ? Json::array() : std::move(*args);
  return line;
}

}  // namespace dubloom::console
