// The release check of local separation: separates a source into a directory without
// window or bridge.
#pragma once

#include <string>

namespace dubloom::separation {

// Runs the separation of source into directory (no progress reporting). Returns the exit
// status: 0 on success; on failure writes one line to stderr saying what failed and returns
// non-zero.
int check_local_separation(const std::string& source, const std::string& directory);

}  // namespace dubloom::separation
