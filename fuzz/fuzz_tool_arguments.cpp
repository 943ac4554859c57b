// The tool's arguments: JSON with the non-finite words. What is read is written back in the
// tool's output form and reads back as the same text.
#include "common/json.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  dubloom::JsonLimits limits;
  limits.non_finite = true;
  dubloom::Json value;
  try {
    value = dubloom::parse(std::string_view(reinterpret_cast<const char*>(data), size), limits);
  } catch (const dubloom::Json::parse_error&) {
    return 0;
  }
  const std::string text = dubloom::dump(value);
  const std::string again = dubloom::dump(dubloom::parse(text, limits));
  if (again != text) std::abort();
  return 0;
}
