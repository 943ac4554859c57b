/*
 * Forwards seeks and tells to the C runtime's 64-bit calls, and switches the standard streams to
 * binary mode through their file descriptors.
 */
#include "platform/c_file.hpp"

#include <fcntl.h>
#include <io.h>

#include <cerrno>
#include <string>

namespace dubloom::platform {

int seek_c_file(std::FILE* file, std::int64_t offset, int origin) { return ::_fseeki64(file, offset, origin); }

std::int64_t tell_c_file(std::FILE* file) { return ::_ftelli64(file); }

void binary_standard_streams() {
  ::_setmode(::_fileno(stdin), _O_BINARY);
  ::_setmode(::_fileno(stdout), _O_BINARY);
  ::_setmode(::_fileno(stderr), _O_BINARY);
}

}  // namespace dubloom::platform
