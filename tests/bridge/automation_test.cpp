// Automation loops driven by a hand-advanced clock against the fake business service; the
// manual retry; loops and jobs at the bridge's end. Also run under ThreadSanitizer.
#include "bridge/client_log.hpp"
#include "bridge/step_support.hpp"
#include "platform/file_lock.hpp"

#include <future>
#include <thread>

using dubloom::ClientError;
using dubloom::Json;
using dubloom::bridge::Bridge;
using dubloom::bridge::Report;
using dubloom::bridge::failure;
using dubloom::bridge::success;
using namespace dubloom::testing;

namespace {

// Records the commands the loops dispatch instead of running them.
class AutomationTest : public StepTest {
 protected:
  AutomationTest() {
    for (const char* name : {"prepare", "separate_audio", "compose", "start_step"})
      bridge_->_define(name, [this, name](dubloom::bridge::Context&, const Json& args) -> Json {
        std::lock_guard<std::mutex> guard(lock_);
        dispatched_.push_back(std::string(name) + " " + args.dump());
        if (refuse_) throw ClientError(*refuse_, refuse_code_);
        return Json::parse(R"({"accepted": true})");
      });
  }
  std::vector<std::string> dispatched() {
    std::lock_guard<std::mutex> guard(lock_);
    return dispatched_;
  }
  Json entry(const char* task = TASK) { return bridge_->automation().entry(task); }
  // Ends every loop (automation off) and waits for their threads to finish.
  void end_loops() {
    bridge_->automation().switch_off();
    clock_->run_free(true);
    bridge_->wait_for_automation();
    clock_->run_free(false);
  }
  std::size_t task_reads() { return service_.seen(std::string("GET /v1/tasks/") + TASK).size(); }

  // Guards dispatched_ between the loop threads and the test.
  std::mutex lock_;
  std::vector<std::string> dispatched_;
  // When set, the recorded command throws a ClientError with this text and refuse_code_. Tests
  // write both fields without the lock, so they must change them only while no loop is
  // dispatching.
  std::optional<std::string> refuse_;
  std::string refuse_code_ = "CLIENT_ERROR";
};

// A step's kind and the command that runs it.
struct Case {
  const char* endpoint;
  const char* executor;
  const char* command;
};

// Builds a completed preparation followed by the step under test. That second step keeps the id
// SPEECH whatever endpoint it is given. In these tests status 0 is not started, 1 in progress, 2
// completed and 3 failed.
Json steps_with_first_open(const char* endpoint, const char* executor, int status = 0) {
  Json steps = Json::array({step_record(PREPARE, "audio-prepare", 2), step_record(SPEECH, endpoint, status, nullptr, executor)});
  return steps;
}

}  // namespace

TEST_F(AutomationTest, DispatchesTheFirstUnfinishedStepByItsKind) {
  const Case cases[] = {
      {"audio-prepare", "client", "prepare"},
      {"audio-prepare", "cloud", "start_step"},
      {"audio-separation", "cloud", "separate_audio"},
      {"composition", "cloud", "compose"},
      {"speech", "cloud", "start_step"},
      {"translation", "client", "start_step"},
  };
  for (const auto& c : cases) {
    dispatched_.clear();
    serve_task(steps_with_first_open(c.endpoint, c.executor));
    bridge_->automation().enable(TASK);
    clock_->tick();
    clock_->settle();
    EXPECT_EQ(dispatched(), std::vector<std::string>{std::string(c.command) + " [\"" + TASK + "\",\"" + SPEECH + "\"]"})
        << c.endpoint << " " << c.executor;
    EXPECT_EQ(entry().dump(), R"({"enabled":true,"running":true,"message":"自动执行中"})");
    end_loops();
  }
}

TEST_F(AutomationTest, EndsOfTheLoop) {
  struct Case {
    const char* name;
    Json steps;
    Json extra;
    const char* message;  // the entry's message after the loop ended
  };
  Json attention = step_record(SPEECH, "speech", 0);
  attention["execution"] = Json::parse(R"({"needs_attention": true})");
  const Case cases[] = {
      {"all steps completed", Json::array({step_record(PREPARE, "audio-prepare", 2), step_record(SPEECH, "speech", 2)}),
       Json::object(), ""},
      {"cannot continue", steps_with_first_open("speech", "cloud"), Json::parse(R"({"can_continue": false})"), ""},
      {"failed step", steps_with_first_open("speech", "cloud", 3), Json::object(),
       "步骤失败或结果不确定，请手动核查后重试"},
      {"needs attention", Json::array({step_record(PREPARE, "audio-prepare", 2), attention}), Json::object(),
       "步骤失败或结果不确定，请手动核查后重试"},
      {"malformed record", Json("no steps"), Json::object(), "连接失败，自动执行已暂停，请刷新状态"},
  };
  for (const auto& c : cases) {
    serve_task(c.steps, c.extra);
    bridge_->automation().enable(TASK);
    clock_->tick();
    bridge_->wait_for_automation();
    EXPECT_EQ(entry().dump(), Json::parse(std::string(R"({"enabled":false,"running":false,"message":")") + c.message +
                                          "\"}")
                                  .dump())
        << c.name;
    EXPECT_TRUE(dispatched().empty()) << c.name;
    // A step that failed in the cloud is a notice on the desktop; the other ends are not.
    const bool failed = std::string(c.message).rfind("步骤失败", 0) == 0;
    EXPECT_EQ(window_.notices(), failed ? std::vector<std::string>{std::string("任务需要处理|视频：") + c.message}
                                        : std::vector<std::string>{})
        << c.name;
  }
  // What broke the loop on the malformed record is in the client log.
  EXPECT_NE(read_file(dubloom::bridge::client_log_path()).find(std::string(" automation ") + TASK + " TypeError\n"),
            std::string::npos);
  // A failing service call ends the loop with the service's message.
  service_.reply(std::string("GET /v1/tasks/") + TASK, {503, R"({"code":"BUSY","message":"服务繁忙"})"});
  bridge_->automation().enable(TASK);
  clock_->tick();
  bridge_->wait_for_automation();
  EXPECT_EQ(entry()["message"], "服务繁忙");
}

TEST_F(AutomationTest, FirstWakeFiveSecondsAfterSwitchOnAndNineForAStepInProgress) {
  serve_task(steps_with_first_open("speech", "cloud", 1));
  bridge_->automation().enable(TASK);
  clock_->settle();
  EXPECT_EQ(task_reads(), 0u);
  clock_->tick();  // the 5 s wake: reads the task, the step is in progress
  clock_->tick();  // the 4 s extra
  clock_->tick();  // the next 5 s wake
  clock_->settle();
  EXPECT_EQ(clock_->sleeps(), (std::vector<long>{5000, 4000, 5000, 4000}));
  EXPECT_EQ(task_reads(), 2u);
  EXPECT_TRUE(dispatched().empty());
  end_loops();
}

// A local step in progress with no job of the task here and no other process holding its
// workspace was left by a run that has ended (a killed program): the loop runs its command
// again, once per run, and then waits on it like on any step in progress. One that another
// process works on is only waited on.
TEST_F(AutomationTest, ALocalStepLeftInProgressByAnEndedRunIsRunAgainOnce) {
  const Case cases[] = {
      {"audio-prepare", "client", "prepare"},
      {"audio-separation", "client", "separate_audio"},
      {"composition", "cloud", "compose"},
  };
  Json result;
  result["client_run_id"] = RUN;
  for (const auto& c : cases) {
    dispatched_.clear();
    Json steps = steps_with_first_open(c.endpoint, c.executor, 1);
    steps[1]["result"] = result;
    serve_task(steps);
    bridge_->automation().enable(TASK);
    clock_->tick();  // the wake that finds the step left in progress
    clock_->tick();  // the next wake: the run was resumed already, so the step is waited on
    clock_->tick();  // its in-progress extra
    clock_->settle();
    EXPECT_EQ(dispatched(), std::vector<std::string>{std::string(c.command) + " [\"" + TASK + "\",\"" + SPEECH + "\"]"})
        << c.endpoint;
    end_loops();
  }
  // A cloud step in progress is never run again by the client.
  dispatched_.clear();
  serve_task(steps_with_first_open("speech", "cloud", 1));
  bridge_->automation().enable(TASK);
  clock_->tick();
  clock_->settle();
  EXPECT_TRUE(dispatched().empty());
  end_loops();

  // Another copy of the program works on the task: its workspace lock is held.
  Json steps = steps_with_first_open("composition", "cloud", 1);
  steps[1]["result"] = result;
  serve_task(steps);
  const auto folder = bridge_->workspace().directory(Json(TASK), true);
  const auto elsewhere = dubloom::platform::lock_file(folder / "job.lock", std::chrono::milliseconds(0));
  ASSERT_TRUE(elsewhere);
  bridge_->automation().enable(TASK);
  clock_->tick();
  clock_->tick();
  clock_->settle();
  EXPECT_TRUE(dispatched().empty());
  end_loops();
}

TEST_F(AutomationTest, ARunningJobOfTheTaskIsLookedAtWithoutReadingTheTask) {
  serve_task(steps_with_first_open("speech", "cloud"));
  std::promise<void> release;
  auto wait = release.get_future().share();
  bridge_->jobs().start(TASK, [wait](const Report&) -> std::optional<std::string> {
    wait.wait();
    return std::nullopt;
  });
  bridge_->automation().enable(TASK);
  clock_->tick();
  clock_->tick();
  clock_->settle();
  EXPECT_EQ(clock_->sleeps(), (std::vector<long>{5000, 5000, 5000}));
  EXPECT_EQ(task_reads(), 0u);
  release.set_value();
  bridge_->wait_for_jobs();
  clock_->tick();
  clock_->settle();
  EXPECT_EQ(task_reads(), 1u);
  EXPECT_EQ(dispatched().size(), 1u);
  end_loops();
}

TEST_F(AutomationTest, AFailedJobEndsTheLoopAgainUntilANewJobHasRun) {
  serve_task(steps_with_first_open("speech", "cloud"));
  bridge_->jobs().start(TASK, [](const Report&) -> std::optional<std::string> {
    throw ClientError("请重新选择原始视频；任务记录仍保存在服务端", "SELECT_SOURCE");
  });
  bridge_->wait_for_jobs();
  for (int round = 0; round < 2; ++round) {
    call("toggle_auto", Json::array({TASK}));
    clock_->tick();
    bridge_->wait_for_automation();
    EXPECT_EQ(entry().dump(),
              R"({"enabled":false,"running":false,"message":"请重新选择原始视频；任务记录仍保存在服务端"})");
  }
  EXPECT_EQ(task_reads(), 0u);
  bridge_->jobs().start(TASK, [](const Report&) { return std::nullopt; });
  bridge_->wait_for_jobs();
  call("toggle_auto", Json::array({TASK}));
  clock_->tick();
  clock_->settle();
  EXPECT_EQ(dispatched().size(), 1u);
  end_loops();
}

TEST_F(AutomationTest, WaitsForATargetLanguage) {
  Json steps = steps_with_first_open("translation", "cloud");
  steps[1]["requires_target_language"] = true;
  serve_task(steps, Json::parse(R"({"target_language": ""})"));
  bridge_->automation().enable(TASK);
  clock_->tick();
  clock_->settle();
  EXPECT_EQ(entry()["message"], "等待选择目标语言");
  serve_task(steps, Json::parse(R"({"target_language": null})"));
  clock_->tick();
  clock_->settle();
  EXPECT_EQ(entry()["message"], "等待选择目标语言");
  EXPECT_TRUE(dispatched().empty());
  serve_task(steps, Json::parse(R"({"target_language": "ja"})"));
  clock_->tick();
  clock_->settle();
  EXPECT_EQ(dispatched().size(), 1u);
  EXPECT_EQ(entry()["message"], "自动执行中");
  end_loops();
}

TEST_F(AutomationTest, ARefusedDispatchEndsTheLoopWithItsMessage) {
  serve_task(steps_with_first_open("speech", "cloud"));
  refuse_ = "已有本地文件处理正在进行，请等待完成";
  bridge_->automation().enable(TASK);
  clock_->tick();
  bridge_->wait_for_automation();
  EXPECT_EQ(entry().dump(), R"({"enabled":false,"running":false,"message":"已有本地文件处理正在进行，请等待完成"})");
  // An expired sign-in in the dispatched command signs the user out through the wrapper.
  refuse_ = "请先登录";
  refuse_code_ = "UNAUTHORIZED";
  bridge_->automation().enable(TASK);
  clock_->tick();
  bridge_->wait_for_automation();
  EXPECT_EQ(entry()["message"], "请先登录");
  EXPECT_FALSE(bridge_->api()->has_token());
}

TEST_F(AutomationTest, PausingAndResumingKeepsOneLoop) {
  serve_task(steps_with_first_open("speech", "cloud", 1));
  Json first = call("toggle_auto", Json::array({TASK}));
  EXPECT_EQ(first.dump(), R"({"ok":true,"data":{"enabled":true,"running":true,"message":""}})");
  bridge_->automation().enable(TASK);  // switching on twice starts one thread
  EXPECT_EQ(call("toggle_auto", Json::array({TASK}))["data"].dump(),
            R"({"enabled":false,"running":true,"message":"已暂停，当前步骤完成后不再启动下一步"})");
  EXPECT_EQ(call("toggle_auto", Json::array({TASK}))["data"].dump(),
            R"({"enabled":true,"running":true,"message":"已暂停，当前步骤完成后不再启动下一步"})");
  clock_->tick();
  clock_->tick();  // the in-progress extra
  clock_->settle();
  EXPECT_EQ(clock_->sleeps().size(), 3u);  // one loop: 5 s, 4 s, 5 s
  // Paused: the loop ends at its next check, leaving the pause message.
  call("toggle_auto", Json::array({TASK}));
  clock_->tick();
  bridge_->wait_for_automation();
  EXPECT_EQ(entry().dump(), R"({"enabled":false,"running":false,"message":"已暂停，当前步骤完成后不再启动下一步"})");
  EXPECT_EQ(task_reads(), 1u);
  // A task without an entry reports automation off; sign-in and sign-out switch every entry off.
  EXPECT_EQ(entry(OTHER).dump(), R"({"enabled":false})");
  bridge_->automation().enable(TASK);
  bridge_->automation().enable(OTHER);
  bridge_->automation().switch_off();
  clock_->tick(2);
  bridge_->wait_for_automation();
  EXPECT_EQ(entry(OTHER).dump(), R"({"enabled":false,"running":false,"message":""})");
  // Deletion switches one task off with its message.
  bridge_->automation().enable(TASK);
  bridge_->automation().switch_off(TASK, "任务删除中，自动执行已停止");
  clock_->tick();
  bridge_->wait_for_automation();
  EXPECT_EQ(entry()["message"], "任务删除中，自动执行已停止");
  EXPECT_TRUE(dispatched().empty());
}

TEST_F(AutomationTest, ManualRetry) {
  struct Case {
    const char* name;
    Json step;
    Json confirm;
    const char* code;     // null: accepted
    const char* message;  // failure message, or the dispatched command / retry body
  };
  auto with = [](Json step, const char* key, Json value) {
    if (std::string(key).rfind("execution.", 0) == 0) step["execution"][std::string(key).substr(10)] = value;
    else step[key] = value;
    return step;
  };
  const Json cloud = step_record(SPEECH, "speech", 3);
  const Json retryable = with(cloud, "execution.retry_allowed", true);
  const Json uncertain = with(retryable, "execution.retry_requires_confirmation", true);
  const Json local = step_record(SPEECH, "audio-separation", 3);
  const Case cases[] = {
      {"completed", step_record(SPEECH, "speech", 2), false, "CLIENT_ERROR", "当前步骤已完成，无需重试"},
      {"local in progress", step_record(SPEECH, "composition", 1), false, "CLIENT_ERROR",
       "当前本地步骤仍在执行或暂时不能重试，请刷新状态"},
      {"local not startable", with(local, "can_start", false), false, "CLIENT_ERROR",
       "当前本地步骤仍在执行或暂时不能重试，请刷新状态"},
      {"cloud not retryable", cloud, false, "CLIENT_ERROR", "仍有执行中的请求或当前没有可重试内容，请刷新状态"},
      {"uncertain, not confirmed", uncertain, false, "RETRY_CONFIRMATION_REQUIRED",
       "请确认仅重试未完成部分；重试不额外扣积分"},
      {"uncertain, text true", uncertain, "true", "RETRY_CONFIRMATION_REQUIRED", "请确认仅重试未完成部分；重试不额外扣积分"},
      {"uncertain, number 1", uncertain, 1, "RETRY_CONFIRMATION_REQUIRED", "请确认仅重试未完成部分；重试不额外扣积分"},
      {"uncertain, confirmed", uncertain, true, nullptr, R"({"confirm_unknown":true})"},
      {"retryable", retryable, false, nullptr, R"({"confirm_unknown":false})"},
      {"other client step", with(step_record(SPEECH, "translation", 3, nullptr, "client"), "execution.retry_allowed", true),
       false, nullptr, R"({"confirm_unknown":false})"},
      {"separation", local, false, nullptr, "separate_audio"},
      {"composition", step_record(SPEECH, "composition", 0), false, nullptr, "compose"},
      {"preparation", step_record(SPEECH, "audio-prepare", 3, nullptr, "client"), false, nullptr, "prepare"},
  };
  const auto retry_route = std::string("POST /v1/tasks/") + TASK + "/children/" + SPEECH + "/retry";
  service_.ok(retry_route, Json::parse(R"({"retried": 2})"));
  for (const auto& c : cases) {
    serve_task(Json::array({step_record(PREPARE, "audio-prepare", 2), c.step}));
    dispatched_.clear();
    service_.forget();
    // Automation is on: a refused retry leaves it as it was.
    bridge_->automation().enable(TASK);
    const Json before = entry();
    const Json answer = call("restart_step", Json::array({TASK, SPEECH, "b6f1c8d2-0000-4000-8000-000000000001", c.confirm}));
    if (c.code) {
      EXPECT_EQ(answer.dump(), failure(c.code, c.message).dump()) << c.name;
      EXPECT_EQ(entry(), before) << c.name;
      EXPECT_TRUE(service_.seen(retry_route).empty()) << c.name;
    } else {
      EXPECT_TRUE(answer["ok"].get<bool>()) << c.name << answer.dump();
      EXPECT_EQ(entry()["enabled"], false) << c.name;
      EXPECT_EQ(entry()["message"], "已手动重试未完成部分，自动执行已暂停") << c.name;
      const auto retries = service_.seen(retry_route);
      if (c.message[0] == '{') {
        ASSERT_EQ(retries.size(), 1u) << c.name;
        EXPECT_EQ(retries[0].body, c.message) << c.name;
        EXPECT_EQ(answer["data"].dump(), R"({"retried":2})");
      } else {
        EXPECT_TRUE(retries.empty()) << c.name;
        ASSERT_EQ(dispatched().size(), 1u) << c.name;
        EXPECT_EQ(dispatched()[0].substr(0, dispatched()[0].find(' ')), c.message) << c.name;
      }
    }
    end_loops();
  }
}

TEST_F(AutomationTest, RetryPassesTheHandleAndAFailedDispatchWithItsCode) {
  serve_task(Json::array({step_record(PREPARE, "audio-prepare", 3, nullptr, "client")}));
  const char* handle = "b6f1c8d2-0000-4000-8000-000000000001";
  EXPECT_TRUE(call("restart_step", Json::array({TASK, PREPARE, handle}))["ok"].get<bool>());
  EXPECT_EQ(dispatched().at(0), std::string("prepare [\"") + TASK + "\",\"" + PREPARE + "\",\"" + handle + "\"]");
  refuse_ = "请重新选择原始视频；任务记录仍保存在服务端";
  refuse_code_ = "SELECT_SOURCE";
  EXPECT_EQ(call("restart_step", Json::array({TASK, PREPARE})).dump(),
            failure("SELECT_SOURCE", "请重新选择原始视频；任务记录仍保存在服务端").dump());
  // Refused while the task's own job runs; another task's job does not matter.
  std::promise<void> release;
  auto wait = release.get_future().share();
  bridge_->jobs().start(TASK, [wait](const Report&) -> std::optional<std::string> {
    wait.wait();
    return std::nullopt;
  });
  EXPECT_EQ(call("restart_step", Json::array({TASK, PREPARE}))["message"], "当前本地操作仍在执行，请等待结束");
  release.set_value();
  bridge_->wait_for_jobs();
}

TEST(AutomationEnd, TheBridgeGoesAwayWhileLoopsSleepReadAndJobsReport) {
  TempDir home;
  FakeService service;
  ScopedEnv home_env("HOME", home.path().string());
  ScopedEnv api_env("DUBLOOM_API_URL", service.url());
  Json task;
  task["children"] = Json::array({step_record(SPEECH, "speech", 1)});
  service.ok(std::string("GET /v1/tasks/") + OTHER, task);
  Json slow;
  slow["code"] = "OK";
  slow["data"] = task;
  service.reply(std::string("GET /v1/tasks/") + TASK, {200, dubloom::dump(slow), "application/json", 300});
  std::atomic<int> reports{0};
  const auto started = std::chrono::steady_clock::now();
  {
    Bridge bridge(std::make_unique<MemoryVault>());
    bridge._set_clock(dubloom::bridge::system_clock(0.001));
    bridge.api()->set_token("token");
    bridge.automation().enable(TASK);   // will be inside a slow task read
    bridge.automation().enable(OTHER);  // will be sleeping while its job runs
    bridge.jobs().start(OTHER, [&reports](const Report& report) -> std::optional<std::string> {
      for (;;) {
        report("正在分离人声", 1);
        ++reports;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_GT(reports.load(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

TEST_F(AutomationTest, PageCallsWhileAJobTwoLoopsAndASaveDialogRun) {
  serve_task(steps_with_first_open("speech", "cloud", 1));
  serve_task(steps_with_first_open("speech", "cloud", 1), Json::object(), OTHER);
  std::promise<void> close_dialog, dialog_open, job_go;
  auto closed = close_dialog.get_future().share();
  bridge_->_define("save_result", [&dialog_open, closed](dubloom::bridge::Context&, const Json&) {
    dialog_open.set_value();
    closed.wait();
    return Json::parse(R"({"cancelled": true})");
  });
  auto go = job_go.get_future().share();
  bridge_->jobs().start(TASK, [go](const Report& report) -> std::optional<std::string> {
    for (int i = 0; i < 50; ++i) report("正在合成视频", i);
    go.wait();
    return std::nullopt;
  });
  bridge_->automation().enable(TASK);
  bridge_->automation().enable(OTHER);
  auto dialog = std::async(std::launch::async, [&] { return call("save_result", Json::array({TASK})); });
  dialog_open.get_future().wait();
  std::vector<std::future<Json>> calls;
  for (int i = 0; i < 8; ++i)
    calls.push_back(std::async(std::launch::async, [&, i] {
      switch (i % 4) {
        case 0: return call("dashboard");
        case 1: return call("account_profile");
        case 2: return call("bootstrap");
        default: return success(Json(bridge_->job_running()));
      }
    }));
  for (auto& c : calls) EXPECT_TRUE(c.get()["ok"].get<bool>());
  // Serialised calls wait for the dialog; so do the loops at their checks.
  auto toggles = std::async(std::launch::async, [&] { return call("toggle_auto", Json::array({OTHER})); });
  clock_->tick(2);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  job_go.set_value();
  close_dialog.set_value();
  EXPECT_EQ(dialog.get()["data"].dump(), R"({"cancelled":true})");
  EXPECT_EQ(toggles.get()["data"]["enabled"], false);
  bridge_->wait_for_jobs();
  EXPECT_EQ(bridge_->jobs().record_json(TASK)["progress"], 100);
  for (int i = 0; i < 3; ++i) {
    clock_->tick(1);
    call("dashboard");
    success(bridge_->automation().entry(TASK));
  }
  bridge_.reset();  // the loops end while they sleep
}
