// The task workspace ~/DubLoom_Media/<24 hex digits of the user>/<task id>/ and every file the
// bridge keeps in it, named in one place. (What the media steps write beside them, the
// "preparing-" and composition files and the recovery report, those modules name.)
#pragma once

#include "common/json.hpp"
#include "common/text.hpp"

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

namespace dubloom::bridge {

class UserState;

// One task's workspace and the names of its files.
class TaskFolder {
 public:
  explicit TaskFolder(std::filesystem::path directory) : directory_(std::move(directory)) {}

  const std::filesystem::path& path() const { return directory_; }
  std::filesystem::path silent_video() const { return directory_ / "silent.mp4"; }
  std::filesystem::path source_audio() const { return directory_ / "source.wav"; }
  // The separation of one run: "separation-<run>/" with "vocals.wav" and "background.wav".
  std::filesystem::path separation(const std::string& run) const { return directory_ / utf8_path("separation-" + run); }
  std::filesystem::path vocals(const std::string& run) const { return separation(run) / "vocals.wav"; }
  std::filesystem::path background(const std::string& run) const { return separation(run) / "background.wav"; }
  // The dubbed clip of the speech step's segment at this index.
  std::filesystem::path speech_clip(std::size_t index) const {
    return directory_ / utf8_path("speech-" + std::to_string(index) + ".wav");
  }
  // The finished video of a composition run.
  std::filesystem::path result(const std::string& run) const { return directory_ / utf8_path(run + ".mp4"); }
  // The lock a local job of the task holds while it works (another copy of the program sees
  // the task's work under way by it).
  std::filesystem::path job_lock() const { return directory_ / "job.lock"; }

  // Every run's separation folder ("separation-<run>/"), in no particular order.
  std::vector<std::filesystem::path> separations() const;
  // The finished videos ("<run>.mp4", a canonical run id) of runs other than this one, the
  // newest first.
  std::vector<std::filesystem::path> earlier_results(const std::string& run) const;

 private:
  std::filesystem::path directory_;
};

class Workspace {
 public:
  explicit Workspace(const UserState& user) : user_(user) {}

  // ~/DubLoom_Media.
  static std::filesystem::path root();

  // The task's workspace: fails with "请先登录" (UNAUTHORIZED) while no account has been
  // read, checks the root, the user folder and the workspace for links and files in the way,
  // and creates it when asked.
  std::filesystem::path directory(const Json& task_id, bool create = true) const;
  TaskFolder folder(const Json& task_id, bool create = true) const { return TaskFolder(directory(task_id, create)); }

  // Fails unless the path, every link followed, lies outside the workspace root.
  static void check_outside(const std::filesystem::path& path);

 private:
  const UserState& user_;
};

}  // namespace dubloom::bridge
