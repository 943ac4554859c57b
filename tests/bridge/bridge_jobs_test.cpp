// The local job and the bridge lock, run under ThreadSanitizer too.
#include "bridge/bridge.hpp"

#include "bridge/fake_service.hpp"
#include "bridge/memory_vault.hpp"
#include "support/testing.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

using dubloom::ClientError;
using dubloom::Json;
using dubloom::bridge::Bridge;
using dubloom::bridge::Report;
using dubloom::testing::ScopedEnv;
using dubloom::testing::TempDir;

namespace {

const char* const TASK = "0f8fad5b-d9cb-469f-a165-70867728950e";
const char* const OTHER = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

using dubloom::testing::MemoryVault;

// A gate the test opens to let a job's work go on.
struct Gate {
  std::promise<void> opened;
  // Initialised from opened, so it must stay declared after it. Work takes a copy of this future,
  // which lets several waiters share one gate.
  std::shared_future<void> wait = opened.get_future().share();
  // May be called once per gate, since a second set_value throws.
  void open() { opened.set_value(); }
};

// Blocks until the running job ends, so a gate that holds the job must be opened first or the test
// hangs. A task without a record gives an empty object.
Json finished(Bridge& bridge, const std::string& task) {
  bridge.wait_for_jobs();
  return bridge.jobs().record_json(task);
}

class JobTest : public ::testing::Test {
 protected:
  // googletest builds a new fixture object for each test, so job records never carry over from one
  // test to the next.
  Bridge bridge_{std::make_unique<MemoryVault>()};
};

}  // namespace

TEST_F(JobTest, OneJobAtATimeInTheWholeProcess) {
  Gate gate;
  auto wait = gate.wait;
  // start() answers while the work is still waiting at the gate, so acceptance says nothing about
  // the result.
  EXPECT_EQ(bridge_.jobs().start(TASK, [wait](const Report& report) -> std::optional<std::string> {
              report("正在上传原始音频", 10);
              wait.wait();
              return "音频准备完成";
            }).dump(),
            R"({"accepted":true})");
  EXPECT_TRUE(bridge_.job_running());
  // The first report may or may not have arrived by now, so the test later checks just the running
  // flag of this snapshot and not its message or progress.
  const Json running = bridge_.jobs().record_json(TASK);
  // Tries the busy task and an idle one: both are refused, which shows that the limit covers the
  // whole bridge and is not kept per task.
  for (const char* task : {TASK, OTHER}) {
    try {
      bridge_.jobs().start(task, [](const Report&) { return std::nullopt; });
      ADD_FAILURE() << "second job accepted";
    } catch (const ClientError& e) {
      EXPECT_EQ(e.message(), "已有本地文件处理正在进行，请等待完成");
      EXPECT_EQ(e.code(), "CLIENT_ERROR");
    }
  }
  // A refused start leaves no trace: the other task still has no record, and the running job's
  // record is not overwritten.
  EXPECT_EQ(bridge_.jobs().record_json(OTHER), Json::object());
  EXPECT_EQ(bridge_.jobs().record_json(TASK)["running"], true);
  EXPECT_EQ(running["running"], true);
  gate.open();
  // The text returned by the work replaces the last reported message, and progress goes from the
  // reported 10 to 100.
  EXPECT_EQ(finished(bridge_, TASK).dump(),
            R"({"running":false,"message":"音频准备完成","progress":100,"error":null})");
  EXPECT_FALSE(bridge_.job_running());
}

TEST_F(JobTest, RecordsOfFinishedAndFailedWork) {
  struct Case {
    const char* name;
    std::function<std::optional<std::string>(const Report&)> work;
    const char* record;
  };
  // Records are compared as whole strings, so key order counts too. Success has no code key;
  // failure adds one after error. Null and empty return texts both fall back to the same default
  // message.
  const Case cases[] = {
      {"returns nothing", [](const Report&) { return std::nullopt; },
       R"({"running":false,"message":"本地操作完成，正在同步服务端","progress":100,"error":null})"},
      {"returns empty text", [](const Report&) { return std::string(); },
       R"({"running":false,"message":"本地操作完成，正在同步服务端","progress":100,"error":null})"},
      {"client error after a report",
       [](const Report& report) -> std::optional<std::string> {
         // A failed job keeps its last report, here 40 percent, and takes error and code unchanged
         // from the ClientError.
         report("正在上传原始音频", 40);
         throw ClientError("上传失败，请检查网络后重试", "UPLOAD_FAILED");
       },
       R"({"running":false,"message":"正在上传原始音频","progress":40,"error":"上传失败，请检查网络后重试","code":"UPLOAD_FAILED"})"},
      {"unexpected failure",
       [](const Report& report) -> std::optional<std::string> {
         // For other exceptions the error text is built from the last reported message, the kind
         // of failure in brackets and a request to refresh, with LOCAL_ERROR as the code. The
         // exception's own text, "disk", does not appear.
         report("正在下载合成素材", 12);
         throw std::filesystem::filesystem_error("disk", std::make_error_code(std::errc::io_error));
       },
       R"({"running":false,"message":"正在下载合成素材","progress":12,"error":"正在下载合成素材失败（FileSystemError），请刷新任务后重试","code":"LOCAL_ERROR"})"},
      {"missing reply field",
       [](const Report& report) -> std::optional<std::string> {
         // at() on an empty object throws the JSON library's missing-key exception, which the
         // record names MissingField.
         report("正在读取任务", std::nullopt);
         return Json::object().at("result").get<std::string>();
       },
       R"({"running":false,"message":"正在读取任务","progress":null,"error":"正在读取任务失败（MissingField），请刷新任务后重试","code":"LOCAL_ERROR"})"},
      {"report without percentage",
       [](const Report& report) -> std::optional<std::string> {
         // The second report carries no percentage, so the record must show null: the earlier 57
         // is not kept.
         report("正在分离人声", 57);
         report("正在写入结果", std::nullopt);
         throw std::runtime_error("boom");
       },
       R"({"running":false,"message":"正在写入结果","progress":null,"error":"正在写入结果失败（RuntimeError），请刷新任务后重试","code":"LOCAL_ERROR"})"},
  };
  for (const auto& c : cases) {
    bridge_.jobs().start(TASK, c.work);
    EXPECT_EQ(finished(bridge_, TASK).dump(), c.record) << c.name;
  }
  // A new job replaces the failed record, dropping its error and code.
  Gate gate;
  auto wait = gate.wait;
  // This work reports nothing and is held at the gate, so the record read next is the one start()
  // itself wrote.
  bridge_.jobs().start(TASK, [wait](const Report&) -> std::optional<std::string> {
    wait.wait();
    return std::nullopt;
  });
  EXPECT_EQ(bridge_.jobs().record_json(TASK).dump(), R"({"running":true,"message":"准备中","progress":null,"error":null})");
  gate.open();
  finished(bridge_, TASK);
}

TEST_F(JobTest, ProgressWaitsForTheLockButTheWorkGoesOn) {
  // Two gates set the order: the job starts and waits, a command takes the bridge lock, then the
  // job is told to report while the lock is held.
  Gate report_now, release_lock;
  std::promise<void> work_done;
  auto go = report_now.wait;
  bridge_.jobs().start(OTHER, [go, &work_done](const Report& report) -> std::optional<std::string> {
    go.wait();
    report("正在分离人声", 50);  // waits for the lock
    work_done.set_value();
    return std::nullopt;
  });
  auto release = release_lock.wait;
  std::promise<void> holding;
  // Replaces the command's handler with one that signals from inside invoke, when the lock has
  // already been taken, and then keeps it until released.
  bridge_._define("toggle_auto", [&holding, release](dubloom::bridge::Context&, const Json&) {
    holding.set_value();
    release.wait();
    return Json();
  });
  auto serialised = std::async(std::launch::async, [&] { return bridge_.invoke("toggle_auto", Json::array({TASK})); });
  // Without this wait the job could report before the lock was taken, finish at once and make the
  // timeout check below fail.
  holding.get_future().wait();
  report_now.open();
  // The closing guard's view never waits for the lock.
  EXPECT_TRUE(bridge_.job_running());
  auto done = work_done.get_future();
  // The work sets work_done straight after report(), so a timeout here shows that report() has not
  // returned. The 200 ms bound how long the check watches.
  EXPECT_EQ(done.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  release_lock.open();
  done.wait();
  EXPECT_TRUE(serialised.get()["ok"].get<bool>());
  // 100 and not the reported 50, because ending without an error completes the progress.
  EXPECT_EQ(finished(bridge_, OTHER)["progress"], 100);
}

TEST(BridgeLock, UnserialisedCommandsRunWhileTheLockIsHeld) {
  TempDir home;
  dubloom::testing::FakeService service;
  ScopedEnv home_env("HOME", home.path().string());
  ScopedEnv api_env("DUBLOOM_API_URL", service.url());
  // dashboard reads these four replies, and the token set below stands for a sign-in, so the
  // concurrent calls can succeed.
  service.ok("GET /v1/user/profile", Json::parse(R"({"user_id": 1})"));
  service.ok("GET /v1/tasks", Json::array());
  service.ok("GET /v1/task-steps", Json::array());
  service.ok("GET /v1/languages", Json::array());
  Bridge bridge(std::make_unique<MemoryVault>());
  bridge.api()->set_token("t");

  Gate release;
  auto wait = release.wait;
  std::promise<void> holding;
  // A plain int is enough: it is written before holding is set and read after that future is
  // ready, which orders the two threads. 0 means the nested call never ran, 1 that it succeeded,
  // -1 that it failed.
  int nested = 0;
  bridge._define("save_result", [&holding, wait, &nested](dubloom::bridge::Context& c, const Json&) {
    // A serialised command called from inside another takes the lock again.
    nested = c.bridge.invoke("open_output", Json::array({TASK}))["ok"].get<bool>() ? 1 : -1;
    holding.set_value();
    wait.wait();
    return Json();
  });
  bridge._define("open_output", [](dubloom::bridge::Context&, const Json&) { return Json(); });
  auto dialog = std::async(std::launch::async, [&] { return bridge.invoke("save_result", Json::array({TASK})); });
  holding.get_future().wait();
  EXPECT_EQ(nested, 1);

  // dashboard and account_profile complete while save_result holds the lock.
  std::vector<std::future<Json>> calls;
  // Even i calls account_profile and odd i dashboard, so two of each run side by side.
  for (int i = 0; i < 4; ++i)
    calls.push_back(std::async(std::launch::async, [&, i] { return bridge.invoke(i % 2 ? "dashboard" : "account_profile", Json::array()); }));
  for (auto& call : calls) {
    // The wide limit turns a call stuck on the lock into a test failure rather than an endless
    // get().
    ASSERT_EQ(call.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_TRUE(call.get()["ok"].get<bool>());
  }
  // A serialised command waits.
  auto waiting = std::async(std::launch::async, [&] { return bridge.invoke("open_output", Json::array({TASK})); });
  // Same command as the nested call, but from another thread, so it has to wait until save_result
  // lets the lock go.
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  release.open();
  EXPECT_TRUE(dialog.get()["ok"].get<bool>());
  EXPECT_TRUE(waiting.get()["ok"].get<bool>());
}

// Sign-ins by QR poll race job starts, task status reads and sign-outs: a sign-in either
// refuses because a job runs or empties the records of jobs that have ended, never one that
// runs, and at most one job ever runs.
TEST(BridgeLock, SignInsAndJobStartsNeverOverlap) {
  TempDir home;
  dubloom::testing::FakeService service;
  ScopedEnv home_env("HOME", home.path().string());
  ScopedEnv log_env("LOCALAPPDATA", (home.path() / "logs").string());
  ScopedEnv api_env("DUBLOOM_API_URL", service.url());
  ScopedEnv auth_env("DUBLOOM_AUTH_URL", service.url() + "/auth");
  service.ok("GET /v1/user/profile", Json::parse(R"({"user_id": 1})"));
  service.reply("POST /auth/ucenter/login/wx/code", {200, R"({"code": 0, "data": {"code": "c", "qrcode": "https://q"}})"});
  service.reply("POST /auth/ucenter/login/wx/code/auth", {200, R"({"code": 0, "data": {"token": "t"}})"});
  Bridge bridge(std::make_unique<MemoryVault>());
  // Atomic because the sign-in thread, the job's thread and the test thread all touch these
  // counters.
  std::atomic<int> running{0}, overlaps{0}, signed_in{0}, refused{0};
  for (int round = 0; round < 20; ++round) {
    ASSERT_TRUE(bridge.invoke("qr_login", Json::array())["ok"].get<bool>());
    auto signing_in = std::async(std::launch::async, [&] {
      const Json answer = bridge.invoke("poll_login", Json::array());
      // A failure with another message counts in neither total, so the final sum would fall below
      // 20 and expose it.
      if (answer["ok"].get<bool>()) ++signed_in;
      else if (answer["message"] == "请等待本地操作结束后重新登录") ++refused;
    });
    auto starting = std::async(std::launch::async, [&] {
      try {
        bridge.jobs().start(TASK, [&](const Report& report) -> std::optional<std::string> {
          // The increment returns the new count, so a job that begins while another is still
          // inside sees 2 and is counted as an overlap. The short sleep widens the window for
          // that.
          if (++running > 1) ++overlaps;
          report("正在处理", 50);
          std::this_thread::sleep_for(std::chrono::milliseconds(2));
          --running;
          return std::nullopt;
        });
      } catch (const ClientError&) {
      }
    });
    auto reading = std::async(std::launch::async, [&] { return bridge.jobs().record_json(TASK); });
    signing_in.get();
    starting.get();
    const Json record = reading.get();
    // The read may come before the job starts, during it, or after a sign-in emptied the records,
    // so both an empty object and a full record are valid.
    EXPECT_TRUE(record.empty() || record.contains("running")) << record;
    // The start call has returned by now, so this wait covers its job. The checks below and the
    // sign-out then run with no job active.
    bridge.wait_for_jobs();
    const Json after = bridge.jobs().record_json(TASK);
    EXPECT_TRUE(after.empty() || after["running"] == false) << after;
    EXPECT_TRUE(bridge.invoke("logout", Json::array())["ok"].get<bool>());
  }
  EXPECT_EQ(overlaps.load(), 0);
  // One poll per round for 20 rounds, each ending as signed in or refused. How they divide depends
  // on timing, so just the sum is checked.
  EXPECT_EQ(signed_in + refused, 20);
}
