#include "platform/links.hpp"

#include "platform/windows_support.hpp"

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

namespace dubloom::platform {

// Every reparse point counts: symbolic links and junctions (mount points) redirect a path,
// and the other kinds (cloud placeholders, deduplicated files) are not plain entries either.
bool is_link(const std::filesystem::path& path) {
  const DWORD attributes = GetFileAttributesW(win::system_path(path).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

}  // namespace dubloom::platform
