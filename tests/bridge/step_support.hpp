// What the automation and local-step tests share: a bridge signed in against the fake
// business service, a clock the test advances by hand, and task records to serve.
#pragma once

#include "bridge/bridge.hpp"
#include "bridge/fake_service.hpp"
#include "bridge/task_ids.hpp"
#include "bridge/memory_vault.hpp"
#include "bridge/test_window.hpp"
#include "support/testing.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace dubloom::testing {

inline const char* const OTHER = OTHER_TASK;
inline const char* const PREPARE = "11111111-1111-4111-8111-111111111111";
inline const char* const SEPARATE = "22222222-2222-4222-8222-222222222222";
inline const char* const SPEECH = "33333333-3333-4333-8333-333333333333";
inline const char* const ALIGN = "44444444-4444-4444-8444-444444444444";
inline const char* const COMPOSE = "55555555-5555-4555-8555-555555555555";
inline const char* const SEPARATION_RUN = "c1c1c1c1-d2d2-4e3e-8f4f-a5a5a5a5a5a5";

// Sleeps until the test calls tick(); records every requested duration.
class ManualClock : public bridge::Clock {
 public:
  bool sleep(std::chrono::milliseconds duration) override {
    std::unique_lock<std::mutex> lock(lock_);
    sleeps_.push_back(duration.count());
    if (free_) return !stopped_;
    const long generation = generation_;
    ++sleeping_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return stopped_ || generation_ != generation; });
    return !stopped_;
  }
  void stop() override {
    std::lock_guard<std::mutex> guard(lock_);
    stopped_ = true;
    changed_.notify_all();
  }
  // Waits until `sleepers` loops sleep, then wakes them all.
  void tick(int sleepers = 1) {
    std::unique_lock<std::mutex> lock(lock_);
    changed_.wait(lock, [&] { return stopped_ || sleeping_ >= sleepers; });
    sleeping_ = 0;
    ++generation_;
    changed_.notify_all();
  }
  // Lets every sleep return at once (true), or makes sleeps wait for tick() again.
  void run_free(bool free) {
    std::lock_guard<std::mutex> guard(lock_);
    free_ = free;
    sleeping_ = 0;
    ++generation_;
    changed_.notify_all();
  }
  // Waits until `sleepers` loops sleep again (the work of the last wake is done).
  void settle(int sleepers = 1) {
    std::unique_lock<std::mutex> lock(lock_);
    changed_.wait(lock, [&] { return stopped_ || sleeping_ >= sleepers; });
  }
  std::vector<long> sleeps() {
    std::lock_guard<std::mutex> guard(lock_);
    return sleeps_;
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<long> sleeps_;
  long generation_ = 0;
  int sleeping_ = 0;
  bool stopped_ = false;
  bool free_ = false;
};

inline Json step_record(const char* id, const char* endpoint, int status, Json result = nullptr,
                        const char* executor = "cloud") {
  Json step;
  step["child_id"] = id;
  step["endpoint"] = endpoint;
  step["executor"] = executor;
  step["task_status"] = status;
  step["can_start"] = true;
  step["result"] = std::move(result);
  return step;
}

// A signed-in bridge (token in memory, profile read) against the fake service, with HOME in a
// temporary folder and a manual clock.
class StepTest : public ::testing::Test {
 protected:
  StepTest()
      : home_env_("HOME", home_.path().string()), api_env_("DUBLOOM_API_URL", service_.url()),
        data_env_("XDG_DATA_HOME", (home_ / "data").string()), log_env_("LOCALAPPDATA", (home_ / "logs").string()) {
    service_.ok("GET /v1/user/profile", Json::parse(R"({"user_id": 7})"));
    service_.ok("GET /v1/tasks", Json::array());
    service_.ok("GET /v1/task-steps", Json::array());
    service_.ok("GET /v1/languages", Json::array());
    bridge_ = std::make_unique<bridge::Bridge>(std::make_unique<MemoryVault>());
    bridge_->_set_clock(clock_);
    bridge_->_set_window(&window_);
    bridge_->api()->set_token("token");
    EXPECT_TRUE(call("dashboard")["ok"].get<bool>());
  }
  ~StepTest() override {
    if (bridge_) bridge_->wait_for_jobs();
    bridge_.reset();
  }

  Json call(const std::string& command, Json args = Json::array()) { return bridge_->invoke(command, args); }

  // Serves the task record {"children": steps, ...extra}.
  void serve_task(const Json& steps, Json extra = Json::object(), const char* task = TASK) {
    Json record;
    record["task_id"] = task;
    record["duration"] = 2.0;
    record["target_language"] = "en";
    for (auto& [key, value] : extra.items()) record[key] = value;
    record["children"] = steps;
    service_.ok(std::string("GET /v1/tasks/") + task, record);
  }

  std::filesystem::path workspace() { return bridge_->workspace().directory(Json(TASK), false); }

  Json finished_job(const char* task = TASK) {
    bridge_->wait_for_jobs();
    return bridge_->jobs().record_json(task);
  }

  TempDir home_;
  FakeService service_;
  ScopedEnv home_env_, api_env_, data_env_, log_env_;
  TestWindow window_;  // notices only; no test here opens a dialog
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  std::unique_ptr<bridge::Bridge> bridge_;
};

}  // namespace dubloom::testing
