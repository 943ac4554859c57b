// A console input line: a request with its command, or a refusal the console answers as
// malformed.
#include "dubloom-console/line.hpp"

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  dubloom::Json id;
  try {
    const auto line = dubloom::console::read_line(std::string_view(reinterpret_cast<const char*>(data), size), id);
    dubloom::Json answer;
    answer["id"] = line.id;
    answer["envelope"] = line.args;
    (void)dubloom::dump(answer);
  } catch (const dubloom::Json::parse_error&) {
  } catch (const std::invalid_argument&) {
  }
  return 0;
}
