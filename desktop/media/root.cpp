#include "media/root.hpp"

#include "platform/paths.hpp"

#include <mutex>

namespace dubloom::media {

namespace fs = std::filesystem;

namespace {

std::mutex root_lock;
fs::path root_override;

bool holds_page(const fs::path& directory) {
  std::error_code ec;
  return fs::is_regular_file(directory / "frontend" / "desktop" / "index.html", ec);
}

struct Place {
  fs::path root;
  bool source_tree = false;
};

// The one rule, from the program's own file and nothing else: the nearest of its directory and
// the directories above it that holds the page. A package keeps its programs in that root; a
// build of the source tree keeps them in build/…/bin (or build/…/tests), below the top of the
// source tree, which also holds the client package's sources (desktop/). Without a page
// anywhere above (a damaged installation), the root is the program's own directory, so that
// every resource reports itself missing there.
Place place() {
  const fs::path program = platform::executable_path();
  if (program.empty()) return {};
  const fs::path own = program.parent_path();
  for (fs::path directory = own;; directory = directory.parent_path()) {
    if (holds_page(directory)) {
      std::error_code ec;
      return {directory, fs::is_directory(directory / "desktop", ec)};
    }
    if (directory == directory.parent_path()) break;
  }
  return {own, false};
}

}  // namespace

bool running_from_source_tree() { return place().source_tree; }

fs::path root() {
  {
    std::lock_guard<std::mutex> guard(root_lock);
    if (!root_override.empty()) return root_override;
  }
  return place().root;
}

void set_root(fs::path root) {
  std::lock_guard<std::mutex> guard(root_lock);
  root_override = std::move(root);
}

}  // namespace dubloom::media
