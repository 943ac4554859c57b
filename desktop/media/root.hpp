// The application root: the one directory under which the program finds what it ships with
// (frontend/desktop/index.html, exec/, assets/fonts/).
#pragma once

#include <filesystem>

namespace dubloom::media {

// Found from the running program's own file (links resolved), never from the working
// directory or a path fixed at build time: the nearest of the program's directory and the
// directories above it that holds frontend/desktop/index.html. An installed package keeps its
// programs in the root itself (/usr/lib/dubloom/dubloom); a build of the source tree keeps them
// below the top of the tree (build/bin/dubloom). When no directory above holds the page, the
// program's own directory.
std::filesystem::path root();

// True when the program runs from a build of its source tree rather than as a package: the
// root found above also holds the client package's sources, desktop/.
bool running_from_source_tree();

// Replaces the root for the rest of the process (tests: a temporary root with fake tools).
// An empty path restores the normal lookup.
void set_root(std::filesystem::path root);

}  // namespace dubloom::media
