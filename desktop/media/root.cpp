/*
 * Picks the directory under which the program looks for its shipped resources. An override stored
 * by set_root() wins; otherwise the location of the running executable decides between the source
 * tree and the installed layout. The override is shared by all threads, so both its reader and its
 * writer hold the same mutex.
 */
#include "media/root.hpp"

#include "platform/paths.hpp"

#include <mutex>

namespace dubloom::media {

namespace {

std::mutex root_lock;
std::filesystem::path root_override;

// Compares whole path components, so /a/build2 is not under /a/build, while a directory does count
// as lying under itself.
bool lies_under(const std::filesystem::path& path, const std::filesystem::path& directory) {
  std::error_code ec;
  const auto p = std::filesystem::weakly_canonical(path, ec);
  const auto d = std::filesystem::weakly_canonical(directory, ec);
  auto pi = p.begin();
  for (auto di = d.begin(); di != d.end(); ++di, ++pi) {
    // A trailing separator gives an empty last component, which has no counterpart to match.
    if (di->empty()) continue;
    if (pi == p.end() || *pi != *di) return false;
  }
  return true;
}

}  // namespace

bool running_from_source_tree() {
  const auto exe = platform::executable_path();
  return !exe.empty() && lies_under(exe, platform::build_directory());
}

std::filesystem::path root() {
  {
    std::lock_guard<std::mutex> guard(root_lock);
    if (!root_override.empty()) return root_override;
  }
  if (running_from_source_tree()) {
    std::error_code ec;
    auto source = std::filesystem::canonical(platform::source_directory(), ec);
    return ec ? platform::source_directory() : source;
  }
  // With /opt/x/bin/app the two parent steps give /opt/x, hence /opt/x/share/dubloom.
  return platform::executable_path().parent_path().parent_path() / "share" / "dubloom";
}

void set_root(std::filesystem::path root) {
  std::lock_guard<std::mutex> guard(root_lock);
  root_override = std::move(root);
}

}  // namespace dubloom::media
