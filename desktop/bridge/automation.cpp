/*
 * Runs one background loop per enabled task, which polls the task's record and hands its next
 * unfinished step to dispatch_. Switching off only clears a flag; the loop sees it at its next
 * check and ends itself through finish() and loop_ended(). Entries are guarded by the bridge lock,
 * while the loop list, its count and the clock are guarded by loops_lock_. Where both are needed,
 * the bridge lock is taken first.
 */
#include "bridge/automation.hpp"

#include "bridge/job_runner.hpp"
#include "bridge/user_state.hpp"
#include "common/error.hpp"
#include "common/identifier.hpp"

#include <set>
#include <utility>

namespace dubloom::bridge {

namespace {

const char* const WAITING_FOR_LANGUAGE = "等待选择目标语言";
const char* const RUNNING = "自动执行中";
const char* const PAUSED = "已暂停，当前步骤完成后不再启动下一步";
const char* const NEEDS_ATTENTION = "步骤失败或结果不确定，请手动核查后重试";
const char* const CONNECTION_LOST = "连接失败，自动执行已暂停，请刷新状态";

// A sleep that stop() can cut short. Once stopped it stays stopped, so later sleeps return false
// at once and each loop using it ends.
class SystemClock : public Clock {
 public:
  explicit SystemClock(double scale) : scale_(scale) {}
  bool sleep(std::chrono::milliseconds duration) override {
    // The scale stretches or shortens waits: at 0.1, 1000 ms become 100 ms. Fractions of a
    // millisecond are cut off.
    const auto scaled = std::chrono::duration_cast<std::chrono::milliseconds>(duration * scale_);
    std::unique_lock<std::mutex> lock(lock_);
    woken_.wait_for(lock, scaled, [this] { return stopped_; });
    return !stopped_;
  }
  void stop() override {
    {
      // The flag is set under the lock so that a sleeper cannot miss the wake-up between testing
      // it and starting to wait.
      std::lock_guard<std::mutex> guard(lock_);
      stopped_ = true;
    }
    woken_.notify_all();
  }

 private:
  double scale_;
  std::mutex lock_;
  std::condition_variable woken_;
  bool stopped_ = false;
};

}  // namespace

std::shared_ptr<Clock> system_clock(double scale) { return std::make_shared<SystemClock>(scale); }

Json AutomationEntry::to_json() const {
  Json out;
  out["enabled"] = enabled;
  out["running"] = running;
  out["message"] = message;
  return out;
}

Automation::Automation(std::recursive_mutex& bridge_lock, const UserState& user, const JobRunner& jobs, Logger log,
                       Dispatch dispatch, WorkspaceBusy workspace_busy)
    : bridge_lock_(bridge_lock),
      user_(user),
      jobs_(jobs),
      log_(std::move(log)),
      dispatch_(std::move(dispatch)),
      workspace_busy_(std::move(workspace_busy)),
      clock_(system_clock()) {}

// Destroying a std::thread that is still joinable terminates the program, so the loops are joined
// before the members go.
Automation::~Automation() { close(); }

// Loops wake from their sleep and end; each is waited for, so that none outlives the state
// it reads.
void Automation::close() {
  // Set before the list is taken. enable() tests it and adds its loop under one hold of
  // loops_lock_, so a new loop is either in the list swapped out below or never started.
  closing_ = true;
  std::shared_ptr<Clock> clock;
  std::vector<Loop> loops;
  {
    std::lock_guard<std::mutex> guard(loops_lock_);
    clock = clock_;
  }
  clock->stop();
  {
    std::lock_guard<std::mutex> guard(loops_lock_);
    loops.swap(loops_);
  }
  // Joined without loops_lock_, which ending loops need in loop_ended(). They need the bridge lock
  // too, so a caller holding it here would deadlock.
  for (auto& loop : loops) loop.thread.join();
}

void Automation::set_clock(std::shared_ptr<Clock> clock) {
  // Loops already running keep the clock they took at their start; only later ones use the new
  // one.
  std::lock_guard<std::mutex> guard(loops_lock_);
  clock_ = std::move(clock);
}

AutomationEntry& Automation::entry_of(const std::string& task_id) { return entries_[task_id]; }

Json Automation::entry(const std::string& task_id) const {
  const auto id = identifier(task_id);
  std::lock_guard<std::recursive_mutex> lock(bridge_lock_);
  // Looks up with find, because entry_of() would create an entry for a task that was merely asked
  // about.
  auto it = entries_.find(id);
  if (it != entries_.end()) return it->second.to_json();
  Json off;
  off["enabled"] = false;
  return off;
}

void Automation::switch_off(const std::string& task_id, const std::string& message) {
  std::lock_guard<std::recursive_mutex> lock(bridge_lock_);
  // An empty id switches off every task and leaves the messages as they are.
  if (task_id.empty()) {
    for (auto& [key, entry] : entries_) entry.enabled = false;
    return;
  }
  auto it = entries_.find(identifier(task_id));
  if (it == entries_.end()) return;
  it->second.enabled = false;
  if (!message.empty()) it->second.message = message;
}

void Automation::enable(const std::string& task_id) {
  const auto id = identifier(task_id);
  std::lock_guard<std::recursive_mutex> lock(bridge_lock_);
  AutomationEntry& entry = entry_of(id);
  entry.enabled = true;
  // If a task is switched off and on again before its loop checks the flag, the same loop simply
  // carries on.
  if (entry.running) return;
  std::lock_guard<std::mutex> guard(loops_lock_);
  if (closing_) return;
  // Loops that have ended are joined here, so that their threads do not pile up.
  for (auto it = loops_.begin(); it != loops_.end();) {
    // The flag is set after loop() has returned, so this join cannot wait for a thread that still
    // needs one of the locks held here.
    if (it->ended->load()) {
      it->thread.join();
      it = loops_.erase(it);
    } else {
      ++it;
    }
  }
  // Both are set before the thread starts: running stops a second enable() from adding another
  // loop, and the count keeps wait() from returning too early.
  entry.running = true;
  ++running_loops_;
  auto ended = std::make_shared<std::atomic<bool>>(false);
  loops_.push_back({std::thread([this, id, ended] {
                      loop(id);
                      ended->store(true);
                    }),
                    ended});
}

Json Automation::toggle(const std::string& task_id) {
  const auto id = identifier(task_id);
  // The bridge lock is recursive, so enable() can take it again below, and no other thread can
  // change the entry in between.
  std::lock_guard<std::recursive_mutex> lock(bridge_lock_);
  AutomationEntry& entry = entry_of(id);
  if (entry.enabled) {
    entry.enabled = false;
    entry.message = PAUSED;
    return entry.to_json();
  }
  enable(id);
  return entry_of(id).to_json();
}

void Automation::wait() {
  std::unique_lock<std::mutex> guard(loops_lock_);
  loops_done_.wait(guard, [this] { return running_loops_ == 0; });
}

void Automation::loop_ended() {
  std::lock_guard<std::mutex> guard(loops_lock_);
  --running_loops_;
  loops_done_.notify_all();
}

void Automation::loop(const std::string& id) {
  std::shared_ptr<Clock> clock;
  {
    std::lock_guard<std::mutex> guard(loops_lock_);
    clock = clock_;
  }
  std::optional<std::string> failed;  // the message of a failure end
  std::set<std::string> resumed;      // local steps in progress run again, by step and run
  // Ends the loop: the entry is switched off, and a failure's message shown. Called with the
  // bridge lock held.
  auto finish = [&] {
    // Both flags change under one hold of the lock, so an enable() that follows sees running as
    // false and starts a new loop.
    AutomationEntry& entry = entry_of(id);
    if (failed) entry.message = *failed;
    entry.enabled = false;
    entry.running = false;
  };
  auto set_message = [&](const char* message) {
    std::lock_guard<std::recursive_mutex> lock(bridge_lock_);
    entry_of(id).message = message;
  };
  try {
    for (;;) {
      // False means the clock was stopped; the loop then ends without a failure message.
      if (!clock->sleep(AUTO_WAKE)) break;
      std::optional<JobRecord> job;
      {
        std::lock_guard<std::recursive_mutex> lock(bridge_lock_);
        if (!entry_of(id).enabled) {
          finish();
          return loop_ended();
        }
        job = jobs_.record(id);
      }
      if (job && job->running) continue;
      if (job && job->error) {
        failed = *job->error;
        break;
      }
      const api::TaskRecord task = user_.api()->task_record(id);
      if (task.json().contains("can_continue") && task.json()["can_continue"] == Json(false)) break;
      const auto next = task.first_unfinished();
      if (!next) break;  // every step is completed
      const api::Step& step = *next;
      if (step.status() == api::StepStatus::failed || step.execution().value("needs_attention", Json()) == Json(true)) {
        failed = NEEDS_ATTENTION;
        const Json title = task.json().value("title", Json());
        if (notifier_ && !closing_)
          notifier_("任务需要处理", (title.is_string() ? title.get<std::string>() : std::string("视频")) + "：" + NEEDS_ATTENTION);
        break;
      }
      if (step.status() == api::StepStatus::in_progress) {
        // No job of the task runs here (the job record said so above). A local step in
        // progress that no other process works on was left by a run that has ended: its
        // command runs it again, once per run; its resumption rules skip what is done.
        const std::string run_key = step.id() + " " + step.run_id().dump();
        // The key joins step and run id, so a step left behind is dispatched once per run, while a
        // new run of it may be resumed again. Without a workspace_busy_ callback nothing counts as
        // left behind, and the loop only waits.
        const bool left_behind = step.runs_locally() && !resumed.count(run_key) && workspace_busy_ &&
                                 !workspace_busy_(id);
        if (!left_behind) {
          if (!clock->sleep(AUTO_IN_PROGRESS)) break;
          continue;
        }
        resumed.insert(run_key);
      } else if (step.flag("requires_target_language")) {
        const auto language = task.json().value("target_language", Json());
        if (!language.is_string() || language.get_ref<const std::string&>().empty()) {
          // Waiting for the language does not end the loop; the task is read again after the next
          // sleep.
          set_message(WAITING_FOR_LANGUAGE);
          continue;
        }
      }
      set_message(RUNNING);
      {
        // The requests above ran without the lock, so the flag is tested again. Holding the lock
        // through dispatch_ means a pause cannot slip in between this test and the start of the
        // step.
        std::lock_guard<std::recursive_mutex> lock(bridge_lock_);
        if (!entry_of(id).enabled) {
          finish();
          return loop_ended();
        }
        failed = dispatch_(id, step);
      }
      if (failed) break;
    }
  } catch (const ClientError& e) {
    failed = e.message();
    log_("automation " + id, std::current_exception());
  } catch (...) {
    // The page says the loop has stopped; what stopped it goes to the log.
    failed = CONNECTION_LOST;
    log_("automation " + id, std::current_exception());
  }
  {
    // Reached by each break and by both handlers, so the entry never stays marked as running after
    // its loop has ended.
    std::lock_guard<std::recursive_mutex> lock(bridge_lock_);
    finish();
  }
  loop_ended();
}

}  // namespace dubloom::bridge
