/*
 * Lists and removes folders through std::filesystem alone.
 */
#include "platform/directory.hpp"

namespace dubloom::platform {

namespace fs = std::filesystem;

std::vector<DirectoryEntry> list_directory(const fs::path& folder, std::error_code& ec) {
  std::vector<DirectoryEntry> out;
  ec.clear();
  // On failure the iterator becomes the end and ec stays set, so entries gathered earlier are
  // still returned.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    // An unreadable type stays apart from ec, so it does not end the listing.
    std::error_code type_error;
    out.push_back({it->path(), it->symlink_status(type_error).type()});
  }
  return out;
}

std::vector<DirectoryEntry> list_directory(const fs::path& folder) {
  std::vector<DirectoryEntry> out;
  for (const auto& entry : fs::directory_iterator(folder)) out.push_back({entry.path(), entry.symlink_status().type()});
  return out;
}

void remove_tree(const fs::path& path, std::error_code& ec) { fs::remove_all(path, ec); }

}  // namespace dubloom::platform
