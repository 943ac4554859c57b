// Automation: one loop per task that wakes every few seconds, reads the task and starts its
// first unfinished step through the same commands the page calls; and the manual retry.
#include "bridge/bridge.hpp"
#include "bridge/commands.hpp"
#include "bridge/local_steps.hpp"

#include "common/identifier.hpp"

#include <utility>

namespace dubloom::bridge {

namespace {

const char* const WAITING_FOR_LANGUAGE = "等待选择目标语言";
const char* const RUNNING = "自动执行中";
const char* const PAUSED = "已暂停，当前步骤完成后不再启动下一步";
const char* const RETRIED = "已手动重试未完成部分，自动执行已暂停";
const char* const NEEDS_ATTENTION = "步骤失败或结果不确定，请手动核查后重试";
const char* const CONNECTION_LOST = "连接失败，自动执行已暂停，请刷新状态";

// The loops' pause, with a way to cut it short. A stop is final: stopped_ is not cleared again, so
// a sleep under way ends early and later ones return false at once.
class SystemClock : public Clock {
 public:
  explicit SystemClock(double scale) : scale_(scale) {}
  bool sleep(std::chrono::milliseconds duration) override {
    // Multiplying by a double gives a floating-point duration, hence the cast back to whole
    // milliseconds: 4 s at scale 0.01 waits 40 ms.
    const auto scaled = std::chrono::duration_cast<std::chrono::milliseconds>(duration * scale_);
    std::unique_lock<std::mutex> lock(lock_);
    woken_.wait_for(lock, scaled, [this] { return stopped_; });
    return !stopped_;
  }
  void stop() override {
    {
      // The flag changes under the lock the sleeper tests it under; otherwise the wake-up could
      // fall between its test and its wait and be lost.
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

Json execution_of(const Json& step) {
  if (step.contains("execution") && step["execution"].is_object()) return step["execution"];
  return Json::object();
}

// Whether a step's work is done by this client (the step's kind decides, as the service may
// not send "executor" for the steps that are always local).
bool local_step(const Json& step) {
  const auto endpoint = step.value("endpoint", std::string());
  return step.value("executor", std::string()) == "client" || endpoint == "audio-separation" ||
         endpoint == "composition";
}

// The command that starts a step, as the page would call it.
std::string dispatched_command(const Json& step) {
  // "audio-prepare" is local only when the executor is "client"; otherwise it falls through to
  // start_step, which leaves the work to the service.
  const auto endpoint = step.at("endpoint").get<std::string>();
  if (endpoint == "audio-prepare" && step.value("executor", std::string()) == "client") return "prepare";
  if (endpoint == "audio-separation") return "separate_audio";
  if (endpoint == "composition") return "compose";
  return "start_step";
}

}  // namespace

std::shared_ptr<Clock> system_clock(double scale) { return std::make_shared<SystemClock>(scale); }

// A loop copies clock_ once as it starts, so a new clock reaches only the loops started
// afterwards.
void Bridge::_set_clock(std::shared_ptr<Clock> clock) {
  std::lock_guard<std::mutex> guard(loops_lock_);
  clock_ = std::move(clock);
}

// Needs _lock held, for the lookup and for as long as the returned reference is used. An unknown
// task gets an entry that is switched off.
Json& Bridge::auto_entry(const std::string& task_id) {
  auto it = _auto.find(task_id);
  if (it == _auto.end()) {
    Json entry;
    entry["enabled"] = false;
    entry["running"] = false;
    entry["message"] = "";
    it = _auto.emplace(task_id, std::move(entry)).first;
  }
  return it->second;
}

// Returns a copy, and adds no entry for a task that was never automated.
Json Bridge::automation(const std::string& task_id) {
  const auto id = identifier(task_id);
  std::lock_guard<std::recursive_mutex> lock(_lock);
  auto it = _auto.find(id);
  if (it != _auto.end()) return it->second;
  Json off;
  off["enabled"] = false;
  return off;
}

// An empty task id switches off every task and ignores the message. For one task, an empty message
// leaves the former text in place.
void Bridge::_switch_off_auto(const std::string& task_id, const std::string& message) {
  if (task_id.empty()) return switch_automation_off();
  std::lock_guard<std::recursive_mutex> lock(_lock);
  auto it = _auto.find(identifier(task_id));
  if (it == _auto.end()) return;
  it->second["enabled"] = false;
  if (!message.empty()) it->second["message"] = message;
}

void Bridge::_enable_auto(const std::string& task_id) {
  const auto id = identifier(task_id);
  std::lock_guard<std::recursive_mutex> lock(_lock);
  Json& entry = auto_entry(id);
  entry["enabled"] = true;
  // A loop that has not yet noticed a pause simply carries on once "enabled" is true again; a
  // second thread would start steps twice.
  if (entry["running"] == Json(true)) return;
  std::lock_guard<std::mutex> guard(loops_lock_);
  if (closing_) return;
  // Loops that have ended are joined here, so that their threads do not pile up.
  for (auto it = loops_.begin(); it != loops_.end();) {
    // Only loops that have set their flag are joined. Both locks are held here and a live loop
    // needs them to finish, so joining one would deadlock.
    if (it->ended->load()) {
      it->thread.join();
      it = loops_.erase(it);
    } else {
      ++it;
    }
  }
  // Set under _lock before the thread exists, so that the next call already sees a running loop.
  entry["running"] = true;
  ++running_loops_;
  auto ended = std::make_shared<std::atomic<bool>>(false);
  loops_.push_back({std::thread([this, id, ended] {
                      auto_loop(id);
                      ended->store(true);
                    }),
                    ended});
}

// Only waits: loops end when they are switched off, their clock is stopped or they run out of
// steps.
void Bridge::wait_for_automation() {
  std::unique_lock<std::mutex> guard(loops_lock_);
  loops_done_.wait(guard, [this] { return running_loops_ == 0; });
}

void Bridge::auto_loop(const std::string& id) {
  std::shared_ptr<Clock> clock;
  {
    std::lock_guard<std::mutex> guard(loops_lock_);
    clock = clock_;
  }
  std::optional<std::string> failed;  // the message of a failure end
  // Ends the loop: the entry is switched off, and a failure's message shown. Called with the
  // bridge lock held.
  auto finish = [&] {
    Json& entry = auto_entry(id);
    if (failed) entry["message"] = *failed;
    entry["enabled"] = false;
    entry["running"] = false;
  };
  auto set_message = [&](const char* message) {
    std::lock_guard<std::recursive_mutex> lock(_lock);
    auto_entry(id)["message"] = message;
  };
  try {
    for (;;) {
      // A stopped clock ends the loop without a failure, so the last message stays.
      if (!clock->sleep(AUTO_WAKE)) break;
      Json job;
      {
        std::lock_guard<std::recursive_mutex> lock(_lock);
        // The test and the clearing of "running" share one hold of _lock. _enable_auto therefore
        // either revives this loop in time or finds it ended and starts another.
        if (auto_entry(id)["enabled"] != Json(true)) {
          finish();
          return end_loop();
        }
        auto it = _jobs.find(id);
        if (it != _jobs.end()) job = it->second;
      }
      if (flag(job, "running")) continue;
      // A failed local job ends the loop here, before the step it left unfinished could be started
      // again.
      if (job.is_object() && job.contains("error") && job["error"].is_string()) {
        failed = job["error"].get<std::string>();
        break;
      }
      // The request runs without _lock, so a slow service does not hold up the serialised
      // commands.
      const Json task = api()->task(id);
      if (task.contains("can_continue") && task["can_continue"] == Json(false)) break;
      const Json* next = nullptr;
      // Order decides: statuses 2, 2, 0, 0 give the third step, while 2, 3, 0 give the second,
      // whose failure then ends the loop instead of being skipped.
      for (const auto& step : task.at("children"))
        if (step_status(step) != 2) {
          next = &step;
          break;
        }
      if (!next) break;  // every step is completed
      const Json& step = *next;
      if (step_status(step) == 3 || flag(execution_of(step), "needs_attention")) {
        failed = NEEDS_ATTENTION;
        break;
      }
      if (step_status(step) == 1) {
        // This pause comes on top of the AUTO_WAKE at the head of the next pass, so a step in
        // progress is polled less often.
        if (!clock->sleep(AUTO_IN_PROGRESS)) break;
        continue;
      }
      // Waiting for a language does not end the loop; the task is read again on the next wake and
      // goes on once a language is set.
      if (flag(step, "requires_target_language")) {
        const auto language = task.value("target_language", Json());
        if (!language.is_string() || language.get_ref<const std::string&>().empty()) {
          set_message(WAITING_FOR_LANGUAGE);
          continue;
        }
      }
      set_message(RUNNING);
      const auto command = dispatched_command(step);
      const Json args = Json::array({id, step.at("child_id")});
      Json envelope;
      {
        // Checked again because a pause may have come during the request. Keeping the lock through
        // invoke leaves no gap for another one; the mutex is recursive, so serialised commands can
        // take it again.
        std::lock_guard<std::recursive_mutex> lock(_lock);
        if (auto_entry(id)["enabled"] != Json(true)) {
          finish();
          return end_loop();
        }
        envelope = invoke(command, args);
      }
      // invoke reports a failed command in the envelope, not as an exception, so the catch blocks
      // below would not see it.
      if (envelope.value("ok", false) != true) {
        failed = envelope.value("message", std::string(CONNECTION_LOST));
        break;
      }
    }
  } catch (const ClientError& e) {
    failed = e.message();
  } catch (...) {
    failed = CONNECTION_LOST;
  }
  {
    std::lock_guard<std::recursive_mutex> lock(_lock);
    finish();
  }
  end_loop();
}

void Bridge::end_loop() {
  std::lock_guard<std::mutex> guard(loops_lock_);
  --running_loops_;
  loops_done_.notify_all();
}

// Switching off leaves the loop and the current step alone; the loop notices at its next check and
// ends itself.
Json Bridge::toggle_auto(const Json& task_id) {
  const auto id = identifier(task_id);
  std::lock_guard<std::recursive_mutex> lock(_lock);
  Json& entry = auto_entry(id);
  if (entry["enabled"] == Json(true)) {
    entry["enabled"] = false;
    entry["message"] = PAUSED;
    return entry;
  }
  _enable_auto(id);
  return auto_entry(id);
}

Json Bridge::restart_step(const Json& task_id, const Json& step_id, const Json& handle, const Json& confirm_unknown) {
  // Reads the task from the service, so the checks below judge its present state and not what the
  // page last showed.
  const Json step = _child(task_id, step_id).second;
  const auto id = identifier(task_id);
  const auto child = identifier(step_id);
  {
    std::lock_guard<std::recursive_mutex> lock(_lock);
    auto it = _jobs.find(id);
    if (it != _jobs.end() && flag(it->second, "running")) throw ClientError("当前本地操作仍在执行，请等待结束");
  }
  const bool local = local_step(step);
  const int status = step_status(step);
  if (status == 2) throw ClientError("当前步骤已完成，无需重试");
  // Only a JSON true confirms; 1 or "true" does not.
  const bool confirmed = confirm_unknown == Json(true);
  if (local) {
    if (status == 1 || !flag(step, "can_start"))
      throw ClientError("当前本地步骤仍在执行或暂时不能重试，请刷新状态");
  } else {
    const Json execution = execution_of(step);
    if (!flag(execution, "retry_allowed"))
      throw ClientError("仍有执行中的请求或当前没有可重试内容，请刷新状态");
    if (flag(execution, "retry_requires_confirmation") && !confirmed)
      throw ClientError("请确认仅重试未完成部分；重试不额外扣积分", "RETRY_CONFIRMATION_REQUIRED");
  }
  {
    // Comes after every refusal above, so a rejected retry leaves automation as it was, and before
    // the retry starts, so that the loop does not go on to the next step by itself.
    std::lock_guard<std::recursive_mutex> lock(_lock);
    auto it = _auto.find(id);
    if (it != _auto.end()) {
      it->second["enabled"] = false;
      it->second["message"] = RETRIED;
    }
  }
  const auto endpoint = step.value("endpoint", std::string());
  Json envelope;
  if (local && endpoint == "audio-prepare") envelope = invoke("prepare", Json::array({id, child, handle}));
  else if (endpoint == "audio-separation") envelope = invoke("separate_audio", Json::array({id, child}));
  else if (endpoint == "composition") envelope = invoke("compose", Json::array({id, child}));
  else {
    Json body;
    body["confirm_unknown"] = confirmed;
    return api()->child_call(id, child, "retry", &body);
  }
  // Unpacks the inner envelope: a failure is raised again with its own code, since the outer
  // command would otherwise wrap it as a success.
  if (envelope.value("ok", false) != true) {
    const auto code = envelope.value("code", std::string());
    throw ClientError(envelope.value("message", std::string(GENERIC_FAILURE)), code.empty() ? "CLIENT_ERROR" : code);
  }
  return envelope["data"];
}

namespace commands {

Json toggle_auto(Bridge& bridge, const Json& args) { return bridge.toggle_auto(args[0]); }

Json restart_step(Bridge& bridge, const Json& args) {
  return bridge.restart_step(args[0], args[1], args.size() > 2 ? args[2] : Json(),
                             args.size() > 3 ? args[3] : Json(false));
}

}  // namespace commands

}  // namespace dubloom::bridge
