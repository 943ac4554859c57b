// The local job: at most one in the whole process, on a thread the runner owns, reporting a
// message and a percentage into the task's job record. The records are read and written only
// under the bridge lock, which the runner is given.
#pragma once

#include "common/json.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace dubloom::platform {
class FileLock;
}

namespace dubloom::bridge {

// The (message, optional percentage) callback a local job's work receives.
using Report = std::function<void(const std::string& message, std::optional<int> percent)>;
// A job's work: returns its final message, or nothing.
using Work = std::function<std::optional<std::string>(const Report& report)>;

// Thrown into a job's work by its report callback once the program is closing, so that the
// work unwinds at its next report instead of running on under a bridge that goes away.
// How long a start waits for a workspace lock that another process holds.
inline constexpr std::chrono::milliseconds WORKSPACE_LOCK_WAIT{1000};

struct Closing : std::exception {
  const char* what() const noexcept override { return "the program is closing"; }
};

// A task's job record; as JSON {"running", "message", "progress", "error"} and "code" once
// the job has failed.
struct JobRecord {
  bool running = true;
  std::string message = "准备中";
  std::optional<int> progress;
  std::optional<std::string> error;
  std::optional<std::string> code;

  Json to_json() const;
};

// What the desktop is told when a job ends (the window host shows it only while the window
// is in the background): a failure always, a success when it has a title. Without a task
// name nothing is said (a save-as the user just chose).
struct JobNotice {
  std::string task;      // the task's name, opening the notice's text
  std::string finished;  // the notice's title on success; empty: success is not announced
  std::string text;      // the text after the task's name on success
};

// Shows a desktop notification (title, text); never throws.
using Notifier = std::function<void(const std::string& title, const std::string& text)>;

class JobRunner {
 public:
  // Writes an unexpected failure of a job, or the cause a ClientError carries, to the
  // diagnostic log.
  using Logger = std::function<void(const std::string& where, std::exception_ptr failure)>;

  JobRunner(std::recursive_mutex& bridge_lock, Logger log);
  // Closes and waits for the job thread.
  ~JobRunner();
  JobRunner(const JobRunner&) = delete;
  JobRunner& operator=(const JobRunner&) = delete;

  // Claims the job for the task under the bridge lock (failing while any job runs), starts
  // the work on the job thread and returns {"accepted": true} at once. With a workspace lock
  // file, the job holds that cross-process lock while it works, so that another copy of the
  // program sees the task's local work under way; a lock another process holds for longer
  // than WORKSPACE_LOCK_WAIT fails the start.
  Json start(const std::string& task_id, Work work, const std::filesystem::path& workspace_lock = {},
             JobNotice notice = {});

  // Where the notices go (before any job starts).
  void set_notifier(Notifier notifier) { notifier_ = std::move(notifier); }

  // True when a job of another process (or of this one) holds the workspace lock now. A lock
  // file that cannot be opened (no workspace yet) counts as free.
  static bool workspace_busy(const std::filesystem::path& workspace_lock);

  // A copy of the task's record, if it has one.
  std::optional<JobRecord> record(const std::string& task_id) const;
  // The record as the page reads it, or an empty object.
  Json record_json(const std::string& task_id) const;
  // Whether a job of any task, or of this task, runs (under the bridge lock).
  bool any_running() const;
  bool running(const std::string& task_id) const;
  // The closing guard's view: whether a job runs. Never waits for the bridge lock.
  bool busy() const { return running_.load() > 0; }

  // Removes the task's record, or every record (sign-in and sign-out).
  void forget(const std::string& task_id);
  void clear();

  // From now on every report throws Closing.
  void close() { closing_ = true; }
  const std::atomic<bool>& closing() const { return closing_; }

  // Waits until the job thread, if any, has finished.
  void wait();

 private:
  void run(const std::string& task_id, const Work& work, std::unique_ptr<platform::FileLock> held,
           const JobNotice& notice);
  void update(const std::string& task_id, const std::function<void(JobRecord&)>& change);

  std::recursive_mutex& bridge_lock_;
  Logger log_;
  Notifier notifier_;
  std::map<std::string, JobRecord> records_;  // under the bridge lock
  std::atomic<int> running_{0};
  std::atomic<bool> closing_{false};

  std::mutex thread_lock_;  // guards thread_ and active_
  std::condition_variable thread_done_;
  std::thread thread_;      // the last job's thread, joined before the next one starts
  int active_ = 0;          // jobs claimed whose thread has not finished yet
};

}  // namespace dubloom::bridge
