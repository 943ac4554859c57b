// The whole road against the local cloud stand-in: sign-in by QR code, the dashboard and task
// creation through dubloom-console, the local steps done with the client's own media and
// transfer code, the cloud steps started through the console, and the composition of the
// dubbed video from what the cloud produced.
#include "support/local_cloud.hpp"

#include "api/api.hpp"
#include "common/identifier.hpp"
#include "media/compose.hpp"
#include "media/media.hpp"
#include "media/media_support.hpp"
#include "subtitles/subtitles.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>

using dubloom::Json;
using dubloom::testing::LocalCloud;
using dubloom::testing::TempDir;

namespace {

// dubloom-console with its input and output held open, one command at a time.
class Console {
 public:
  explicit Console(std::vector<std::string> options) {
    dubloom::platform::ProcessSpec spec;
    spec.argv = {(dubloom::testing::binary_dir() / "bin" / "dubloom-console").string()};
    spec.argv.insert(spec.argv.end(), options.begin(), options.end());
    spec.pipe_stdin = true;
    process_ = dubloom::platform::start_process(spec);
    reader_ = std::thread([this] {
      std::string line;
      char c = 0;
      while (process_->read_stdout(&c, 1) == 1) {
        if (c != '\n') {
          line += c;
          continue;
        }
        std::lock_guard lock(mutex_);
        lines_.push_back(line);
        line.clear();
        cv_.notify_all();
      }
    });
    errors_ = std::thread([this] {
      char buffer[1024];
      while (process_->read_stderr(buffer, sizeof buffer) > 0) {
      }
    });
  }
  ~Console() {
    process_->close_stdin();
    if (!process_->wait_for(std::chrono::seconds(30))) process_->kill();
    reader_.join();
    errors_.join();
  }

  // The envelope of one command (at most 120 s).
  Json run(const std::string& command, Json args = Json::array()) {
    Json line = {{"id", ++id_}, {"command", command}, {"args", std::move(args)}};
    std::string text = dubloom::dump(line) + "\n";
    process_->write_stdin(text.data(), text.size());
    std::unique_lock lock(mutex_);
    if (!cv_.wait_for(lock, std::chrono::seconds(120), [&] { return !lines_.empty(); })) {
      ADD_FAILURE() << command << " did not answer";
      return Json();
    }
    Json answer = dubloom::parse(lines_.front());
    lines_.pop_front();
    EXPECT_EQ(answer["id"], id_);
    return answer["envelope"];
  }
  // The data of a command that must succeed.
  Json data(const std::string& command, Json args = Json::array()) {
    Json envelope = run(command, std::move(args));
    EXPECT_EQ(envelope["ok"], true) << command << ": " << envelope;
    return envelope["data"];
  }

 private:
  std::unique_ptr<dubloom::platform::Process> process_;
  std::thread reader_, errors_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::string> lines_;
  int id_ = 0;
};

Json step_of(const Json& task, const std::string& endpoint) {
  for (const auto& step : task["children"]) {
    if (step["endpoint"] == endpoint) return step;
  }
  throw std::runtime_error("no step " + endpoint);
}

// A 30 s 320x180 video with tone bursts where a voice would speak (3 s on, 2 s off) and an
// embedded text subtitle track with one cue per burst.
std::filesystem::path make_video(const std::filesystem::path& dir) {
  std::string srt;
  for (int i = 0; i < 6; ++i) {
    char cue[160];
    std::snprintf(cue, sizeof cue, "%d\n00:00:%02d,000 --> 00:00:%02d,000\n第%d句台词\n\n", i + 1, i * 5, i * 5 + 3, i + 1);
    srt += cue;
  }
  dubloom::testing::write_file(dir / "cues.srt", srt);
  auto video = dir / "source.mp4";
  dubloom::testing::ffmpeg(
      {"-f", "lavfi", "-i", "testsrc=size=320x180:rate=15:duration=30", "-f", "lavfi", "-i",
       "aevalsrc=exprs='0.4*sin(2*PI*(180+60*sin(2*PI*4*t))*t)*lt(mod(t\\,5)\\,3)':s=32000:d=30", "-i",
       (dir / "cues.srt").string(), "-map", "0", "-map", "1", "-map", "2", "-c:v", "libx264", "-preset",
       "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac", "-c:s", "mov_text", "-metadata:s:s:0", "language=chi",
       video.string()});
  return video;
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
    Json done = api.upload(task, step, "language_sample_" + std::to_string(i), samples[i], run);
    keys.push_back(done["result"]["language_sample_" + std::to_string(i) + "_key"]);
  }
  Json notice = {{"upload_id", run}, {"samples", keys}};
  api.child_call(task, step, "language-samples", &notice);
  api.upload(task, step, "silent_video", prepared.silent, run);
  api.upload(task, step, "source_audio", prepared.source, run);
  Json manifest = dubloom::subtitles::detect(video, dubloom::media::probe(video).first);
  EXPECT_EQ(manifest["subtitle_mode"], "mono");
  manifest["upload_id"] = run;
  EXPECT_EQ(api.child_call(task, step, "material-manifest", &manifest)["task_status"], 2);

  Json separation = api.start(task, step_of(api.task(task), "audio-separation"));
  auto folder = workspace / "separation";
  std::filesystem::create_directories(folder);
  std::filesystem::copy_file(prepared.source, folder / "vocals.wav");
  std::filesystem::copy_file(prepared.source, folder / "background.wav");
  api.upload(task, separation["child_id"], "vocals", folder / "vocals.wav", separation["result"]["client_run_id"]);
  api.upload(task, separation["child_id"], "background", folder / "background.wav",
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
  auto final_video = dubloom::media::compose(workspace, prepared.silent, folder / "background.wav", clips,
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
