// The whole road through dubloom-console against the local cloud stand-in, driven by
// automation alone: a generated video with speech-like tone bursts and an embedded subtitle
// track goes from create_task to save_result for each timing version; and a console killed in
// the middle of the vocal separation resumes without repeating finished work.
#include "support/console_client.hpp"
#include "support/local_cloud.hpp"

#include "common/identifier.hpp"
#include "media/media.hpp"
#include "separation/model_store.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

using dubloom::Json;
using namespace dubloom::testing;
namespace fs = std::filesystem;

namespace {

constexpr int SECONDS = 5;  // of source video

class AutomationRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    checkpoint_ = fixture("separation/tiny.th");
    if (!checkpoint_) GTEST_SKIP();
    // The store holds the fixture checkpoint under the released name; the console accepts it.
    const auto store = dir_ / "data" / "DubLoom" / "models" / "demucs" / "htdemucs";
    fs::create_directories(store);
    fs::copy_file(*checkpoint_, store / dubloom::separation::MODEL_FILE);
    video_ = make_video(dir_.path(), SECONDS);
  }

  std::unique_ptr<Console> console() {
    return std::make_unique<Console>(std::vector<std::string>{"--open-file", video_.string(), "--open-file",
                                                              video_.string(), "--save-file", saved_.string(),
                                                              "--automation-scale", "0.02", "--model",
                                                              checkpoint_->string()});
  }

  // Signs in by QR code, reads the dashboard and chooses the source video: the selection.
  Json sign_in_and_choose(Console& console, LocalCloud& cloud) {
    console.data("qr_login");
    cloud.admin("POST", "/admin/qr/scan", Json::object());
    EXPECT_EQ(console.data("poll_login")["waiting"], false);
    console.data("dashboard", {1});
    return console.data("select_video");
  }

  // Polls the task status until automation and the job have both stopped, or `until` holds.
  Json follow(Console& console, const std::string& task, const std::function<bool(const Json&)>& until = {}) {
    Json status;
    const auto limit = std::chrono::steady_clock::now() + std::chrono::minutes(20);
    while (std::chrono::steady_clock::now() < limit) {
      status = console.data("task", {task});
      if (until && until(status)) return status;
      if (status["automation"]["running"] != true && status["job"]["running"] != true) return status;
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    ADD_FAILURE() << "the task did not finish: " << status;
    return status;
  }

  static void expect_completed(const Json& status) {
    for (const auto& step : status["task"]["children"])
      EXPECT_EQ(step["task_status"], 2) << step["endpoint"] << ": " << step;
    EXPECT_EQ(status["job"]["message"], "视频已合成，可点击另存为移动到目标目录") << status["job"];
    EXPECT_EQ(status["job"]["error"], nullptr);
    EXPECT_EQ(status["automation"]["enabled"], false);
    EXPECT_EQ(status["automation"]["message"], "自动执行中");
    EXPECT_EQ(status["local_result"], true);
  }

  // Saves the finished video and checks it: picture, sound, the planned length, subtitles in
  // the picture (its lower part differs from the source's at the first cue).
  void save_and_check(Console& console, const std::string& task, const Json& status) {
    EXPECT_EQ(console.data("save_result", {task})["accepted"], true);
    Json job;
    for (int i = 0; i < 600; ++i) {
      job = console.data("task", {task})["job"];
      if (job["running"] != true) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(job["error"], nullptr) << job;
    ASSERT_TRUE(fs::exists(saved_));
    const Json info = dubloom::media::upload_info(saved_);
    EXPECT_EQ(info["has_video"], true);
    EXPECT_EQ(info["has_audio"], true);
    const Json alignment = step_of(status["task"], "subtitle-alignment")["result"];
    const double expected = alignment.value("output_duration", Json(SECONDS)).get<double>();
    EXPECT_NEAR(info["duration"].get<double>(), expected, std::max(1.0, expected * 0.02));
    // The one cue is shown from 0 to 3 s: glyph edges at 1 s, the bare picture at 4.5 s.
    EXPECT_GT(lower_third_changes(saved_, video_, 1.0), 100u);
    EXPECT_LT(lower_third_changes(saved_, video_, 4.5), 20u);
  }

  // How many pixels of the lower third of two videos' frames at t differ by more than a
  // quarter of the grey scale (the re-encoding alone changes next to none that much).
  std::size_t lower_third_changes(const fs::path& a, const fs::path& b, double t) {
    auto frame = [&](const fs::path& video, const char* name) {
      const auto target = dir_ / name;
      ffmpeg({"-ss", std::to_string(t), "-i", video.string(), "-frames:v", "1", "-vf",
              "scale=320:180,crop=320:60:0:120,format=gray", "-f", "rawvideo", target.string()});
      return read_file(target);
    };
    const auto x = frame(a, "a.gray"), y = frame(b, "b.gray");
    EXPECT_EQ(x.size(), y.size());
    std::size_t changed = 0;
    for (std::size_t i = 0; i < std::min(x.size(), y.size()); ++i)
      if (std::abs(static_cast<int>(static_cast<unsigned char>(x[i])) - static_cast<unsigned char>(y[i])) > 64) ++changed;
    return changed;
  }

  TempDir dir_;
  ScopedEnv home_{"HOME", dir_.path().string()};
  ScopedEnv data_{"XDG_DATA_HOME", (dir_ / "data").string()};
  ScopedEnv logs_{"LOCALAPPDATA", (dir_ / "logs").string()};
  std::optional<fs::path> checkpoint_;
  fs::path video_;
  fs::path saved_ = dir_ / "配音成片.mp4";
};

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
