// Safety checks for the task workspace folders.
#pragma once

#include <filesystem>

namespace dubloom::cleanup {

// Refuses a path that is a link (whatever it points to) or that exists as something other
// than a directory; an absent path or a real directory passes. Throws ClientError with code
// "LOCAL_CLEANUP_UNSAFE".
void check_directory(const std::filesystem::path& path);

}  // namespace dubloom::cleanup
