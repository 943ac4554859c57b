/*
 * Places each task's files at root, then a folder named from the user id, then the task id, and
 * finds earlier work in such a folder by entry name and type. The user comes from the profile in
 * UserState, so that must be set before a path can be built. Paths picked by the user are checked
 * the other way round, to lie outside the root.
 */
#include "bridge/workspace.hpp"

#include "bridge/user_state.hpp"
#include "cleanup/cleanup.hpp"
#include "common/digest.hpp"
#include "common/error.hpp"
#include "common/identifier.hpp"
#include "common/text.hpp"
#include "platform/directory.hpp"
#include "platform/paths.hpp"

#include <algorithm>
#include <stdexcept>
#include <utility>

namespace dubloom::bridge {

namespace fs = std::filesystem;

namespace {

// Keeps 24 of the digest's 64 hex characters. Changing the text or the length would send existing
// users to a different folder.
std::string user_folder_name(const Json& user_id) {
  std::string text;
  if (user_id.is_string()) text = user_id.get<std::string>();
  else if (user_id.is_number()) text = number_text(user_id);
  else throw std::invalid_argument("user_id missing from the account record");
  return sha256_hex(text).substr(0, 24);
}

// A canonical run id: what identifier() makes of the text is the text itself.
bool canonical(const std::string& text) {
  try {
    return identifier(text) == text;
  } catch (const ClientError&) {
    return false;
  }
}

}  // namespace

std::vector<fs::path> TaskFolder::separations() const {
  std::vector<fs::path> out;
  std::error_code ec;
  for (const auto& entry : platform::list_directory(directory_, ec))
    if (path_text(entry.path.filename()).rfind("separation-", 0) == 0 && entry.type == fs::file_type::directory)
      out.push_back(entry.path);
  return out;
}

std::vector<fs::path> TaskFolder::earlier_results(const std::string& run) const {
  std::vector<std::pair<fs::file_time_type, fs::path>> found;
  std::error_code ec;
  for (const auto& entry : platform::list_directory(directory_, ec)) {
    const fs::path& path = entry.path;
    if (path.extension() != ".mp4" || entry.type != fs::file_type::regular) continue;
    const std::string stem = path_text(path.stem());
    if (stem == run || !canonical(stem)) continue;
    // If the time cannot be read, the call returns the minimum time, so that file sorts last in
    // the newest-first order.
    std::error_code time_error;
    found.emplace_back(fs::last_write_time(path, time_error), path);
  }
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<fs::path> out;
  for (auto& [time, path] : found) out.push_back(std::move(path));
  return out;
}

fs::path Workspace::root() { return platform::home_directory() / "DubLoom_Media"; }

fs::path Workspace::directory(const Json& task_id, bool create) const {
  const Json profile = user_.profile();
  if (profile.is_null()) throw ClientError("请先登录", "UNAUTHORIZED");
  const auto top = root();
  const auto user = top / utf8_path(user_folder_name(profile.is_object() ? profile.value("user_id", Json()) : Json()));
  const auto workspace = user / utf8_path(identifier(task_id));
  // The levels are checked from the root down before anything is created, so a refusal adds no
  // folder.
  for (const auto& level : {top, user, workspace}) cleanup::check_directory(level);
  if (create) fs::create_directories(workspace);
  return workspace;
}

// Compares whole components, not text: with root /home/u/DubLoom_Media,
// /home/u/DubLoom_Media2/a.mp4 differs at the third name and passes, while
// /home/u/DubLoom_Media/a.mp4 matches to the root's end and is refused, as is the root itself.
void Workspace::check_outside(const fs::path& path) {
  const auto target = platform::resolved_path(path);
  const auto top = platform::resolved_path(root());
  auto t = target.begin();
  for (auto r = top.begin(); r != top.end(); ++r, ++t) {
    if (r->empty()) continue;
    if (t == target.end() || !platform::same_path_component(*t, *r)) return;
  }
  throw ClientError("请选择 DubLoom_Media 任务缓存目录以外的位置，以免文件随任务清理");
}

}  // namespace dubloom::bridge
