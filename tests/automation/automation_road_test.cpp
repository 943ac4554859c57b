// The whole road through dubloom-console against the local cloud stand-in, driven by
// automation alone: a generated video with speech-like tone bursts and an embedded subtitle
// track goes from create_task to save_result for each timing version; and a console killed in
// the middle of the vocal separation resumes without repeating finished work.
#include "automation/road_fixture.hpp"

using dubloom::Json;
using namespace dubloom::testing;
namespace fs = std::filesystem;

namespace {

TEST_F(AutomationRoad, FromCreationToTheSavedVideoForEachTimingVersion) {
  for (int version : {4, 6, 7}) {
    SCOPED_TRACE("timing version " + std::to_string(version));
    fs::remove(saved_);
    LocalCloud cloud(dir_ / ("cloud-" + std::to_string(version)),
                     {"--qr-delay", "-1", "--timing-version", std::to_string(version)});
    auto env = cloud.client_environment();
    auto client = console();
    const Json chosen = sign_in_and_choose(*client, cloud);
    const std::string task = dubloom::fresh_identifier();
    client->data("create_task", {chosen["handle"], task, "en"});
    const Json status = follow(*client, task);
    expect_completed(status);
    EXPECT_EQ(step_of(status["task"], "subtitle-alignment")["result"]["timing_version"], version);
    save_and_check(*client, task, status);
  }
}

TEST_F(AutomationRoad, AKilledConsoleResumesTheSeparationWithoutRepeatingThePreparation) {
  LocalCloud cloud(dir_ / "cloud", {"--qr-delay", "-1"});
  auto env = cloud.client_environment();
  const std::string task = dubloom::fresh_identifier();
  fs::path workspace;
  fs::file_time_type silent_time, source_time;
  {
    auto client = console();
    const Json chosen = sign_in_and_choose(*client, cloud);
    client->data("create_task", {chosen["handle"], task, "en"});
    const Json status = follow(*client, task, [](const Json& s) {
      return s["job"].value("message", std::string()).rfind("正在本地分离人声与背景音", 0) == 0;
    });
    ASSERT_EQ(step_of(status["task"], "audio-prepare")["task_status"], 2);
    client->kill();
    // The workspace of the signed-in user: the only task folder under DubLoom_Media.
    for (const auto& user : fs::directory_iterator(dir_ / "DubLoom_Media")) workspace = user.path() / task;
    silent_time = fs::last_write_time(workspace / "silent.mp4");
    source_time = fs::last_write_time(workspace / "source.wav");
  }
  // A new start: the token comes from the vault; automation is off until switched on, and a
  // step the service still holds in progress waits for the user to run it again.
  auto client = console();
  EXPECT_EQ(client->data("bootstrap")["authenticated"], true);
  client->data("dashboard", {1});
  Json status = client->data("task", {task});
  EXPECT_EQ(status["automation"], Json::parse(R"({"enabled": false})"));
  const Json separation = step_of(status["task"], "audio-separation");
  EXPECT_EQ(separation["task_status"], 1);
  client->data("separate_audio", {task, separation["child_id"]});
  client->data("toggle_auto", {task});
  status = follow(*client, task);
  expect_completed(status);
  EXPECT_EQ(fs::last_write_time(workspace / "silent.mp4"), silent_time);
  EXPECT_EQ(fs::last_write_time(workspace / "source.wav"), source_time);  // answered from its sidecar
  save_and_check(*client, task, status);
}

TEST_F(AutomationRoad, FaultsDuringThePreparationEndTheLoopAndARetryResumesIt) {
  LocalCloud cloud(dir_ / "cloud", {"--qr-delay", "-1"});
  auto env = cloud.client_environment();
  auto client = console();
  const Json chosen = sign_in_and_choose(*client, cloud);
  const std::string task = dubloom::fresh_identifier();
  struct Case {
    Json fault;
    const char* message;  // the job's error and the loop's last message
  };
  const Case cases[] = {
      {{{"kind", "object-put"}, {"action", "error"}, {"status", 403}, {"code", "AccessDenied"}, {"count", 1}},
       "腾讯云上传失败（HTTP 403，AccessDenied），请检查上传权限或重试"},
      {{{"kind", "upload-credentials"}, {"action", "error"}, {"status", 500}, {"code", "INTERNAL_ERROR"},
        {"message", "服务暂不可用"}, {"count", 1}},
       "服务暂不可用"},
  };
  bool created = false;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    cloud.admin("POST", "/admin/faults", c.fault);
    Json status;
    if (!created) {
      client->data("create_task", {chosen["handle"], task, "en"});
      created = true;
      status = follow(*client, task);
    } else {
      // The page's way: report the failed run, then retry it by hand (automation pauses).
      const std::string step = step_of(client->data("task", {task})["task"], "audio-prepare")["child_id"];
      client->data("fail_local", {task, step});
      client->data("restart_step", {task, step});
      status = follow(*client, task);
      EXPECT_EQ(status["automation"]["message"], "已手动重试未完成部分，自动执行已暂停");
      client->data("toggle_auto", {task});
      status = follow(*client, task, [](const Json& s) { return s["job"]["error"].is_string(); });
    }
    EXPECT_EQ(status["job"]["error"], c.message) << status["job"];
    if (std::string(c.fault["kind"]) == "object-put") {
      // Nothing half-written reached the step's result.
      const Json result = step_of(status["task"], "audio-prepare")["result"];
      EXPECT_FALSE(result.contains("language_sample_0_key") && result["language_sample_0_key"].is_string() &&
                   !result["language_sample_0_key"].get<std::string>().empty())
          << result;
    }
    for (int i = 0; i < 100 && client->data("task", {task})["automation"]["running"] == true; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(client->data("task", {task})["automation"]["message"], c.message);
  }
  cloud.admin("DELETE", "/admin/faults");
  const std::string step = step_of(client->data("task", {task})["task"], "audio-prepare")["child_id"];
  client->data("fail_local", {task, step});
  client->data("restart_step", {task, step});
  const Json status = follow(*client, task);
  EXPECT_EQ(status["job"]["error"], nullptr) << status["job"];
  EXPECT_EQ(step_of(status["task"], "audio-prepare")["task_status"], 2);
}

}  // namespace
