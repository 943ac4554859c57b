// The whole road against the local cloud stand-in: sign-in by QR code, the dashboard and task
// creation through dubloom-console, the local steps done with the client's own media and
// transfer code, the cloud steps started through the console, and the composition of the
// dubbed video from what the cloud produced.
#include "support/console_client.hpp"
#include "support/local_cloud.hpp"

#include "api/api.hpp"
#include "common/identifier.hpp"
#include "bridge/local_steps.hpp"
#include "composition/composition.hpp"
#include "upload/upload.hpp"
#include "media/media.hpp"
#include "media/media_support.hpp"
#include "subtitles/subtitles.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>

using dubloom::Json;
using dubloom::testing::LocalCloud;
using dubloom::testing::TempDir;
using dubloom::testing::Console;
using dubloom::testing::make_video;
using dubloom::testing::step_of;

namespace {

// An artifact's upload with the media facts the program sends for it.
Json upload_with_facts(const dubloom::api::API& api, const std::string& task, const std::string& step,
                       const std::string& artifact, const std::filesystem::path& file, const std::string& run) {
  return dubloom::upload::upload_artifact(api, task, step, artifact, file,
                                          dubloom::bridge::artifact_facts(file, artifact), run);
}

TEST(CloudRoad, SignInCreateAndDubAVideo) {
  TempDir dir;
  dubloom::testing::ScopedEnv home("HOME", dir.path().string());
  LocalCloud cloud(dir / "cloud", {"--qr-delay", "-1"});
  auto env = cloud.client_environment();
  auto video = make_video(dir.path());

  Console console({"--open-file", video.string()});
  EXPECT_EQ(console.data("bootstrap")["profile"], nullptr);
  Json qr = console.data("qr_login");
  EXPECT_EQ(qr["url"].get<std::string>().rfind("https://", 0), 0u);
  EXPECT_EQ(console.data("poll_login")["waiting"], true);
  cloud.admin("POST", "/admin/qr/scan", Json::object());
  Json signed_in = console.data("poll_login");
  ASSERT_EQ(signed_in["waiting"], false);
  Json dashboard = console.data("dashboard", {1});
  EXPECT_EQ(dashboard["profile"]["points"], 1000);

  Json chosen = console.data("select_video");
  EXPECT_NEAR(chosen["duration"].get<double>(), 30.0, 0.2);
  std::string task = dubloom::fresh_identifier();
  Json created = console.data("create_task", {chosen["handle"], task, "en"});
  EXPECT_EQ(created["task_id"], task);
  // This test drives every step itself: automation, switched on by create_task, is paused so
  // that its loop does not start the same cloud steps (the second start fails "STEP_RUNNING").
  EXPECT_EQ(console.data("toggle_auto", {task})["enabled"], false);

  // The local steps, as the client's own code does them (the test stands in for the job).
  dubloom::api::API api(cloud.token());
  auto workspace = dir / "work";
  std::filesystem::create_directories(workspace);
  Json prepare = api.start(task, step_of(api.task(task), "audio-prepare"));
  std::string step = prepare["child_id"], run = prepare["result"]["client_run_id"];
  auto prepared = dubloom::media::prepare(video, workspace, {});
  auto samples = dubloom::media::language_samples(prepared.source, workspace, {});
  Json keys = Json::array();
  for (std::size_t i = 0; i < samples.size(); ++i) {
    Json done = upload_with_facts(api, task, step, "language_sample_" + std::to_string(i), samples[i], run);
    keys.push_back(done["result"]["language_sample_" + std::to_string(i) + "_key"]);
  }
  Json notice = {{"upload_id", run}, {"samples", keys}};
  api.child_call(task, step, "language-samples", &notice);
  upload_with_facts(api, task, step, "silent_video", prepared.silent, run);
  upload_with_facts(api, task, step, "source_audio", prepared.source, run);
  Json manifest = dubloom::subtitles::detect(video, dubloom::media::probe(video).first);
  EXPECT_EQ(manifest["subtitle_mode"], "mono");
  manifest["upload_id"] = run;
  EXPECT_EQ(api.child_call(task, step, "material-manifest", &manifest)["task_status"], 2);

  Json separation = api.start(task, step_of(api.task(task), "audio-separation"));
  auto folder = workspace / "separation";
  std::filesystem::create_directories(folder);
  std::filesystem::copy_file(prepared.source, folder / "vocals.wav");
  std::filesystem::copy_file(prepared.source, folder / "background.wav");
  upload_with_facts(api, task, separation["child_id"], "vocals", folder / "vocals.wav", separation["result"]["client_run_id"]);
  upload_with_facts(api, task, separation["child_id"], "background", folder / "background.wav",
                    separation["result"]["client_run_id"]);

  // The cloud steps, started through the console as automation would.
  for (const char* endpoint : {"recognition", "translation", "speech", "subtitle-alignment"}) {
    Json status = console.data("task", {task});
    console.data("start_step", {task, step_of(status["task"], endpoint)["child_id"]});
    Json current;
    for (int i = 0; i < 300; ++i) {
      current = step_of(console.data("task", {task})["task"], endpoint);
      if (current["task_status"] != 1) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    ASSERT_EQ(current["task_status"], 2) << endpoint << ": " << current["error"] << "\n" << cloud.log();
  }
  Json record = api.task(task);
  EXPECT_EQ(step_of(record, "recognition")["result"]["units"].size(), 6u);
  EXPECT_EQ(step_of(record, "recognition")["result"]["units"][2]["source_text"], "第3句台词");

  // Composition from the cloud's clips and timing manifest.
  Json composition = api.start(task, step_of(record, "composition"));
  Json speech = step_of(record, "speech");
  Json artifacts = api.artifacts(task, speech["child_id"]);
  Json clips = Json::array();
  for (std::size_t i = 0; i < artifacts["result"]["segments"].size(); ++i) {
    Json clip = artifacts["result"]["segments"][i];
    auto path = workspace / ("speech-" + std::to_string(i) + ".wav");
    api.download(task, speech["child_id"], clip["audio_key"], path, &artifacts);
    clip["path"] = path.string();
    clips.push_back(clip);
  }
  Json alignment = step_of(record, "subtitle-alignment")["result"];
  auto final_video = dubloom::composition::compose(workspace, prepared.silent, folder / "background.wav", clips,
                                             record["duration"].get<double>(), {}, alignment["planned_segments"],
                                             alignment);
  Json info = dubloom::media::upload_info(final_video);
  EXPECT_EQ(info["has_video"], true);
  EXPECT_EQ(info["has_audio"], true);
  Json complete = {{"client_run_id", composition["result"]["client_run_id"]}, {"media_info", info}};
  api.child_call(task, composition["child_id"], "composition-complete", &complete);
  EXPECT_EQ(console.data("task", {task})["task"]["status"], "已完成");
  EXPECT_EQ(console.data("dashboard", {1})["profile"]["points"], 990);
}

}  // namespace
