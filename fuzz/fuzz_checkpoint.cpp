// The checkpoint reader on arbitrary bytes: a checkpoint or a CheckpointError, nothing else.
#include "separation/engine/checkpoint.hpp"
#include "separation/engine_api.hpp"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    const auto checkpoint =
        dubloom::separation::engine::parse_checkpoint(std::string(reinterpret_cast<const char*>(data), size));
    (void)dubloom::dump(checkpoint.kwargs);
  } catch (const dubloom::separation::CheckpointError&) {
  }
  return 0;
}
