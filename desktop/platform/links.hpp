// Links in the file system: symbolic links, and directory junctions where the system has them.
#pragma once

#include <filesystem>

namespace dubloom::platform {

// True when the path itself (not its target) is a symbolic link or a directory junction,
// also when it points nowhere.
bool is_link(const std::filesystem::path& path);

}  // namespace dubloom::platform
