// Automation: one loop per task that wakes every few seconds, reads the task and starts its
// first unfinished step with the command a user would call. A local step that a run which has
// ended left in progress (a program that was killed) is run again by its command, once per
// run, when no job of the task runs in this process and none holds its workspace elsewhere. The entries are read and written
// only under the bridge lock.
#pragma once

#include "api/task_record.hpp"
#include "common/json.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace dubloom::bridge {

class JobRunner;
class UserState;

// What the automation loops sleep on between their wakes. The program uses the system's
// clock; tests and scripts give the bridge one of their own.
class Clock {
 public:
  virtual ~Clock() = default;
  // Sleeps for the duration, or less once stop() has been called; false once stopped.
  virtual bool sleep(std::chrono::milliseconds duration) = 0;
  // Wakes every sleeper now, and makes every later sleep return false at once.
  virtual void stop() = 0;
};

// Real time; scale < 1 shortens every sleep (scripts that drive whole tasks quickly).
std::shared_ptr<Clock> system_clock(double scale = 1.0);

// The automation loop's timing: between wakes, and the extra wait when the first unfinished
// step is in progress.
inline constexpr std::chrono::milliseconds AUTO_WAKE{5000};
inline constexpr std::chrono::milliseconds AUTO_IN_PROGRESS{4000};

// A task's automation entry {"enabled", "running", "message"}.
struct AutomationEntry {
  bool enabled = false;
  bool running = false;
  std::string message;

  Json to_json() const;
};

class Automation {
 public:
  // Starts the step's command for the task under the bridge lock; returns the failure's
  // message for the user, or nothing when the command was accepted.
  using Dispatch = std::function<std::optional<std::string>(const std::string& task_id, const api::Step& step)>;

  // Writes a failure that ended a loop to the diagnostic log.
  using Logger = std::function<void(const std::string& where, std::exception_ptr failure)>;
  // Whether another process works on the task's workspace now (holds its job lock).
  using WorkspaceBusy = std::function<bool(const std::string& task_id)>;

  Automation(std::recursive_mutex& bridge_lock, const UserState& user, const JobRunner& jobs, Logger log,
             Dispatch dispatch, WorkspaceBusy workspace_busy = {});
  // Wakes every loop and waits for it to end.
  ~Automation();
  Automation(const Automation&) = delete;
  Automation& operator=(const Automation&) = delete;

  // Replaces the loops' clock (before any loop starts).
  void set_clock(std::shared_ptr<Clock> clock);
  // Shows a desktop notification (title, text) when a loop stops at a step that failed in
  // the cloud; set before any loop starts. (Failed local jobs are announced by the runner.)
  void set_notifier(std::function<void(const std::string& title, const std::string& text)> notifier) {
    notifier_ = std::move(notifier);
  }

  // Switches automation on for the task, starting its loop unless one runs.
  void enable(const std::string& task_id);
  // The page's toggle: off with the pause message when on, else on. Returns the entry.
  Json toggle(const std::string& task_id);
  // A copy of the task's entry, or {"enabled": false} when it has none.
  Json entry(const std::string& task_id) const;
  // Switches automation off for one task (setting the message when one is given and the
  // task has an entry), or for every task (task empty; messages kept). Loops end at their
  // next check.
  void switch_off(const std::string& task_id = "", const std::string& message = "");

  // Waits until no loop runs (scripts that let a task finish by itself).
  void wait();
  // Ends every loop at its next wait and waits for it.
  void close();

 private:
  AutomationEntry& entry_of(const std::string& task_id);  // under the bridge lock
  void loop(const std::string& task_id);
  void loop_ended();

  std::recursive_mutex& bridge_lock_;
  const UserState& user_;
  const JobRunner& jobs_;
  Logger log_;
  Dispatch dispatch_;
  std::function<void(const std::string& title, const std::string& text)> notifier_;
  WorkspaceBusy workspace_busy_;
  std::map<std::string, AutomationEntry> entries_;  // under the bridge lock

  std::atomic<bool> closing_{false};
  std::mutex loops_lock_;  // guards clock_, loops_ and running_loops_
  std::condition_variable loops_done_;
  std::shared_ptr<Clock> clock_;
  struct Loop {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> ended;  // set as the thread's last act
  };
  std::vector<Loop> loops_;  // joined when ended, or when the automation goes away
  int running_loops_ = 0;
};

}  // namespace dubloom::bridge
