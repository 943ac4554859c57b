#include "platform/c_file.hpp"

#include "platform/windows_support.hpp"

#include <fcntl.h>
#include <io.h>

#include <cerrno>
#include <string>

namespace dubloom::platform {

std::FILE* open_c_file(const std::filesystem::path& path, const char* mode) {
  const std::wstring wide_mode(mode, mode + std::char_traits<char>::length(mode));
  return ::_wfopen(win::system_path(path).c_str(), wide_mode.c_str());
}

int seek_c_file(std::FILE* file, std::int64_t offset, int origin) { return ::_fseeki64(file, offset, origin); }

std::int64_t tell_c_file(std::FILE* file) { return ::_ftelli64(file); }

void binary_standard_streams() {
  ::_setmode(::_fileno(stdin), _O_BINARY);
  ::_setmode(::_fileno(stdout), _O_BINARY);
  ::_setmode(::_fileno(stderr), _O_BINARY);
}

}  // namespace dubloom::platform
