#include "cleanup/cleanup.hpp"

#include "common/error.hpp"
#include "platform/directory.hpp"
#include "platform/links.hpp"
#include "platform/paths.hpp"

#include <algorithm>
#include <system_error>

namespace dubloom::cleanup {

namespace fs = std::filesystem;

namespace {

// Both forms of every protected path: absolute with links kept, and resolved. Compared as
// the system compares names (letter case ignored on Windows), so a list rather than a set.
using ProtectedSet = std::vector<fs::path>;

ProtectedSet protected_set(const std::vector<fs::path>& paths) {
  ProtectedSet out;
  for (const auto& path : paths) {
    if (path.empty()) continue;
    std::error_code ec;
    const auto absolute = fs::absolute(path, ec);
    if (ec) continue;
    out.push_back(absolute.lexically_normal());
    try {
      out.push_back(platform::resolved_path(absolute).lexically_normal());
    } catch (const std::exception&) {
      // only the absolute form
    }
  }
  return out;
}

bool is_protected(const ProtectedSet& protect, const fs::path& path) {
  const auto normal = path.lexically_normal();
  return std::any_of(protect.begin(), protect.end(), [&](const fs::path& p) { return platform::same_path(p, normal); });
}

// Empties folder (never following a link) and removes it when nothing protected is left.
// Returns whether it was removed.
bool clean(const fs::path& folder, const ProtectedSet& protect) {
  bool kept = false;
  const auto entries = platform::list_directory(folder);
  // The folder is no link, so an entry's resolved form is the folder's resolved form and the
  // entry's name.
  const auto real_folder = platform::resolved_path(folder);
  for (const auto& entry : entries) {
    const fs::path& path = entry.path;
    if (is_protected(protect, path) || is_protected(protect, real_folder / path.filename())) {
      kept = true;
      continue;
    }
    const auto status = fs::symlink_status(path);
    if (platform::is_link(path) || status.type() == fs::file_type::symlink) {
      fs::remove(path);  // the link itself
    } else if (status.type() == fs::file_type::directory) {
      if (!clean(path, protect)) kept = true;
    } else {
      fs::remove(path);
    }
  }
  if (kept) return false;
  fs::remove(folder);
  return true;
}

}  // namespace

void check_directory(const fs::path& path) {
  if (platform::is_link(path))
    throw ClientError("本地任务目录存在链接，已停止清理，请检查目录位置", "LOCAL_CLEANUP_UNSAFE");
  std::error_code ec;
  const auto status = fs::symlink_status(path, ec);
  if (fs::exists(status) && !fs::is_directory(status))
    throw ClientError("本地任务目录位置被文件占用，请检查目录", "LOCAL_CLEANUP_UNSAFE");
}

void remove_task_files(const fs::path& directory, const std::vector<fs::path>& protected_paths) {
  check_directory(directory);
  const auto protect = protected_set(protected_paths);
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(directory, ec))) return;
  clean(fs::absolute(directory).lexically_normal(), protect);
}

}  // namespace dubloom::cleanup
