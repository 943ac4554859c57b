/*
 * Passes seeks and tells to fseeko and ftello, converting between off_t and std::int64_t; binary
 * mode needs no work.
 */
#include "platform/c_file.hpp"

namespace dubloom::platform {

int seek_c_file(std::FILE* file, std::int64_t offset, int origin) {
  return ::fseeko(file, static_cast<off_t>(offset), origin);
}

std::int64_t tell_c_file(std::FILE* file) { return static_cast<std::int64_t>(::ftello(file)); }

void binary_standard_streams() {}

}  // namespace dubloom::platform
