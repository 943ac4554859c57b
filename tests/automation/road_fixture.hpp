// The whole road through dubloom-console against the local cloud stand-in: a signed-in
// console with a generated source video and the fixture checkpoint in the model store, and the
// checks of a completed task and of its saved video.
#pragma once

#include "support/console_client.hpp"
#include "support/local_cloud.hpp"

#include "common/identifier.hpp"
#include "media/media.hpp"
#include "separation/model_store.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

namespace dubloom::testing {

namespace fs = std::filesystem;

class AutomationRoad : public ::testing::Test {
 protected:
  // Seconds of source video (a multiple of 5: one subtitle cue and one line of speech each 5 s).
  virtual int seconds() const { return 5; }

  void SetUp() override {
    checkpoint_ = fixture("separation/tiny.th");
    if (!checkpoint_) GTEST_SKIP();
    // The store holds the fixture checkpoint under the released name; the console accepts it.
    const auto store = dir_ / "data" / "DubLoom" / "models" / "demucs" / "htdemucs";
    fs::create_directories(store);
    fs::copy_file(*checkpoint_, store / dubloom::separation::MODEL_FILE);
    video_ = make_video(dir_.path(), seconds());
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
    const double expected = alignment.value("output_duration", Json(seconds())).get<double>();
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

}  // namespace dubloom::testing
