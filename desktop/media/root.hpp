// The application root: the one directory under which the program finds what it ships with
// (frontend/desktop/index.html, exec/, assets/fonts/).
#pragma once

#include <filesystem>

namespace dubloom::media {

// The top of the source tree when the program runs from a build of it; the package's
// resource directory (<prefix>/share/dubloom beside <prefix>/bin) when installed.
std::filesystem::path root();

// True when the program runs from a build of its source tree rather than as a package.
bool running_from_source_tree();

// Replaces the root for the rest of the process (tests: a temporary root with fake tools).
// An empty path restores the normal lookup.
void set_root(std::filesystem::path root);

}  // namespace dubloom::media
