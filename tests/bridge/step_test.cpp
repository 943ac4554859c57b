// The local steps against the fake business service: the commands' own refusals, the
// resumption rules that need no transfer, the composition's final-file check on a real video,
// the disk-space rule and the clip downloads' order of failure.
#include "bridge/local_steps.hpp"
#include "bridge/step_support.hpp"

#include "media/media_support.hpp"
#include "platform/file_lock.hpp"

#include <atomic>
#include <future>
#include <set>
#include <thread>

using dubloom::ClientError;
using dubloom::Json;
using dubloom::bridge::failure;
using namespace dubloom::testing;
namespace fs = std::filesystem;

namespace {

// Builds the key under which the fake service files a route, method first. For PREPARE and
// "upload-complete" it ends in /children/11111111-1111-4111-8111-111111111111/upload-complete.
std::string child_route(const char* step, const char* suffix) {
  return std::string("POST /v1/tasks/") + TASK + "/children/" + step + "/" + suffix;
}

// Starting a step addresses it by endpoint name, such as steps/audio-prepare, and not by child id
// as child_route does.
std::string start_route(const char* endpoint) { return std::string("POST /v1/tasks/") + TASK + "/steps/" + endpoint; }

// A step result that belongs to RUN. Keys in extra are written last, so they would replace
// client_run_id if they named it.
Json run_result(Json extra = Json::object()) {
  Json result;
  result["client_run_id"] = RUN;
  for (auto& [key, value] : extra.items()) result[key] = value;
  return result;
}

// A preparation with nothing left to do: both tracks have keys, and samples and manifest are
// marked as done. A test erases one entry to make that part due again.
Json done_preparation() {
  return run_result(Json::parse(R"({"silent_video_key": "k/silent.mp4", "audio_key": "k/source.wav",
      "language_samples": true, "manifest_confirmed": true})"));
}

class LocalStepTest : public StepTest {
 protected:
  LocalStepTest() {
    // Serves four confirmations for each of two steps, eight routes in all, so a job under test
    // does not stop at an unserved confirmation.
    for (const char* suffix : {"upload-complete", "language-samples", "material-manifest", "composition-complete"})
      for (const char* step : {PREPARE, COMPOSE}) service_.ok(child_route(step, suffix), Json::object());
  }
};

}  // namespace

TEST_F(LocalStepTest, CommandsRefuseStepsOfAnotherKindOrState) {
  struct Case {
    const char* command;
    Json step;
    const char* code;
    const char* message;
  };
  const Case cases[] = {
      {"prepare", step_record(SPEECH, "speech", 0, nullptr, "client"), "CLIENT_ERROR", "步骤不匹配"},
      {"prepare", step_record(SPEECH, "audio-prepare", 0, run_result(Json::parse(R"({"audio_key": "k"})")), "client"),
       "SELECT_SOURCE", "请重新选择原始视频；任务记录仍保存在服务端"},
      {"separate_audio", step_record(SPEECH, "audio-separation", 0), "LOCAL_SEPARATION_REQUIRED",
       "请更新后端服务以启用本地人声分离"},
      {"separate_audio", step_record(SPEECH, "speech", 0, nullptr, "client"), "LOCAL_SEPARATION_REQUIRED",
       "请更新后端服务以启用本地人声分离"},
      {"compose", step_record(SPEECH, "speech", 0), "CLIENT_ERROR", "步骤不匹配"},
      {"compose", step_record(SPEECH, "composition", 2), "CLIENT_ERROR", "任务已完成"},
  };
  for (const auto& c : cases) {
    serve_task(Json::array({c.step}));
    EXPECT_EQ(call(c.command, Json::array({TASK, SPEECH})).dump(), failure(c.code, c.message).dump()) << c.command;
    EXPECT_EQ(bridge_->jobs().record_json(TASK), Json::object()) << c.command;
  }
  EXPECT_TRUE(service_.seen(start_route("audio-prepare")).empty());
}

TEST_F(LocalStepTest, APreparationTheServiceRecordsAsDoneOnlyConfirmsTheTracks) {
  serve_task(Json::array({step_record(PREPARE, "audio-prepare", 1, done_preparation(), "client")}));
  EXPECT_EQ(call("prepare", Json::array({TASK, PREPARE})).dump(), R"({"ok":true,"data":{"accepted":true}})");
  EXPECT_EQ(finished_job().dump(),
            R"({"running":false,"message":"本地操作完成，正在同步服务端","progress":100,"error":null})");
  const auto confirmations = service_.seen(child_route(PREPARE, "upload-complete"));
  ASSERT_EQ(confirmations.size(), 2u);
  EXPECT_EQ(confirmations[0].body, std::string(R"({"artifact":"silent_video","upload_id":")") + RUN + "\"}");
  EXPECT_EQ(confirmations[1].body, std::string(R"({"artifact":"source_audio","upload_id":")") + RUN + "\"}");
  EXPECT_TRUE(service_.seen(start_route("audio-prepare")).empty());  // in progress: not started again
  EXPECT_TRUE(service_.seen(child_route(PREPARE, "material-manifest")).empty());
  // Nothing made but the lock the job held.
  for (const auto& entry : fs::directory_iterator(workspace())) EXPECT_EQ(entry.path().filename(), "job.lock");
}

// With both tracks uploaded the command is accepted, and the missing source shows only inside the
// job. So the error is in the job record, unlike the SELECT_SOURCE refusal in the test above that
// comes in the envelope.
TEST_F(LocalStepTest, SamplesWithoutTrackOrSourceAskForTheSourceAgain) {
  Json result = done_preparation();
  result.erase("language_samples");
  serve_task(Json::array({step_record(PREPARE, "audio-prepare", 0, result, "client")}));
  service_.ok(start_route("audio-prepare"), step_record(PREPARE, "audio-prepare", 1, result, "client"));
  EXPECT_TRUE(call("prepare", Json::array({TASK, PREPARE}))["ok"].get<bool>());
  const Json job = finished_job();
  EXPECT_EQ(job["error"], "请重新选择原视频以提取语种识别片段");
  EXPECT_EQ(job["code"], "SELECT_SOURCE");
  // The message stays at the stage the job had reached when it failed.
  EXPECT_EQ(job["message"], "正在提取源语种识别短音频");
  EXPECT_EQ(service_.seen(start_route("audio-prepare")).size(), 1u);
}

// Status 2 ends the job before any work: the step is not started and no folder for the run is
// made.
TEST_F(LocalStepTest, ACompletedSeparationEndsAtOnce) {
  serve_task(Json::array({step_record(SEPARATE, "audio-separation", 2, run_result(), "client")}));
  EXPECT_TRUE(call("separate_audio", Json::array({TASK, SEPARATE}))["ok"].get<bool>());
  EXPECT_EQ(finished_job().dump(), R"({"running":false,"message":"人声分离已完成","progress":100,"error":null})");
  EXPECT_TRUE(service_.seen(start_route("audio-separation")).empty());
  EXPECT_FALSE(fs::exists(workspace() / (std::string("separation-") + RUN)));
}

TEST_F(LocalStepTest, CompositionChecksAnExistingFinishedVideoWithoutComposingAgain) {
  // A finished video of this run, 2 s with picture and sound, is in the workspace already.
  const fs::path finished = bridge_->workspace().directory(Json(TASK)) / (std::string(RUN) + ".mp4");
  ffmpeg({"-f", "lavfi", "-i", "testsrc=size=160x90:rate=10:duration=2", "-f", "lavfi", "-i",
          "sine=f=300:r=48000:d=2", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac",
          "-shortest", finished.string()});
  const Json steps = Json::array({step_record(PREPARE, "audio-prepare", 2), step_record(COMPOSE, "composition", 0)});
  service_.ok(start_route("composition"), step_record(COMPOSE, "composition", 1, run_result()));
  struct Case {
    const char* name;
    Json extra;
    const char* error;  // null: confirmed
  };
  const Case cases[] = {
      {"task duration", Json::parse(R"({"duration": 2.5, "title": "访谈.mp4"})"), nullptr},
      {"longer task", Json::parse(R"({"duration": 3.5, "title": "访谈.mp4"})"), "合成文件校验失败，未确认任务完成"},
  };
  for (const auto& c : cases) {
    service_.forget();
    serve_task(steps, c.extra);
    EXPECT_TRUE(call("compose", Json::array({TASK, COMPOSE}))["ok"].get<bool>());
    const Json job = finished_job();
    const auto confirmations = service_.seen(child_route(COMPOSE, "composition-complete"));
    // The desktop hears of the end (the window shows it only while in the background).
    EXPECT_EQ(window_.notices(), std::vector<std::string>{c.error ? std::string("本地处理失败|访谈.mp4：") + c.error
                                                                  : "成片已完成|访谈.mp4：视频已合成，可另存为到您选择的位置"})
        << c.name;
    if (c.error) {
      EXPECT_EQ(job["error"], c.error) << c.name;
      EXPECT_TRUE(confirmations.empty()) << c.name;
    } else {
      EXPECT_EQ(job["message"], "视频已合成，可点击另存为移动到目标目录") << c.name;
      EXPECT_EQ(job["error"], nullptr) << c.name << job.dump();
      ASSERT_EQ(confirmations.size(), 1u) << c.name;
      const Json body = Json::parse(confirmations[0].body);
      EXPECT_EQ(body["client_run_id"], RUN);
      EXPECT_EQ(body["media_info"]["has_video"], true);
      EXPECT_EQ(body["media_info"]["has_audio"], true);
    }
    EXPECT_EQ(service_.seen(start_route("composition")).size(), 1u) << c.name;
    EXPECT_TRUE(service_.targets("GET /v1/tasks/" + std::string(TASK) + "/children").empty());  // no artifacts read
    EXPECT_TRUE(fs::exists(finished));  // a refused video stays for the next check
  }
  // The alignment's output duration is what the video must match when it has one.
  Json aligned = steps;
  aligned.insert(aligned.begin() + 1, step_record(ALIGN, "subtitle-alignment", 2,
                                                  Json::parse(R"({"timing_version": 7, "output_duration": 2.0})")));
  service_.forget();
  serve_task(aligned, Json::parse(R"({"duration": 10})"));
  call("compose", Json::array({TASK, COMPOSE}));
  EXPECT_EQ(finished_job()["error"], nullptr);
}

// A run that ended with both tracks separated (killed before its uploads, or reported failed
// and started again) leaves them for the next run: moved into its folder, not separated
// again, and the working directory a killed separation left is removed.
TEST_F(LocalStepTest, SeparationTakesTheTracksAnEarlierRunFinished) {
  const char* const EARLIER = "e0e0e0e0-f1f1-4a2a-8b3b-c4c4c4c4c4c4";
  const fs::path ws = bridge_->workspace().directory(Json(TASK));
  const fs::path earlier = ws / (std::string("separation-") + EARLIER);
  fs::create_directories(earlier / "separating-5d41402a-bc4b-4a76-b971-9d911017c592");
  write_file(earlier / "separating-5d41402a-bc4b-4a76-b971-9d911017c592" / "input.f32le", "half");
  write_file(earlier / "vocals.wav", "earlier vocals");
  write_file(earlier / "background.wav", "earlier background");
  write_file(earlier / "vocals.wav.cache.json", "vocals sidecar");
  const Json prepared = run_result(Json::parse(R"({"audio_key": "k/source.wav"})"));
  serve_task(Json::array({step_record(PREPARE, "audio-prepare", 2, prepared, "client"),
                          step_record(SEPARATE, "audio-separation", 1, run_result(), "client")}));
  EXPECT_TRUE(call("separate_audio", Json::array({TASK, SEPARATE}))["ok"].get<bool>());
  const Json job = finished_job();
  EXPECT_EQ(job["message"], "正在上传分离后的人声");  // the fake service takes no upload
  EXPECT_TRUE(service_.targets("GET /v1/tasks/" + std::string(TASK) + "/children").empty());  // no source fetched
  const fs::path own = ws / (std::string("separation-") + RUN);
  EXPECT_EQ(read_file(own / "vocals.wav"), "earlier vocals");
  EXPECT_EQ(read_file(own / "background.wav"), "earlier background");
  EXPECT_EQ(read_file(own / "vocals.wav.cache.json"), "vocals sidecar");
  EXPECT_FALSE(fs::exists(earlier));
}

// A video an earlier run composed but never had confirmed is confirmed for the current run
// when it passes the check, instead of being composed again; one that fails it is left alone.
TEST_F(LocalStepTest, CompositionConfirmsAVideoAnEarlierRunFinished) {
  const char* const EARLIER = "e0e0e0e0-f1f1-4a2a-8b3b-c4c4c4c4c4c4";
  const fs::path ws = bridge_->workspace().directory(Json(TASK));
  const fs::path earlier = ws / (std::string(EARLIER) + ".mp4");
  const fs::path own = ws / (std::string(RUN) + ".mp4");
  ffmpeg({"-f", "lavfi", "-i", "testsrc=size=160x90:rate=10:duration=2", "-f", "lavfi", "-i",
          "sine=f=300:r=48000:d=2", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac",
          "-shortest", earlier.string()});
  const Json steps = Json::array({step_record(PREPARE, "audio-prepare", 2),
                                  step_record(COMPOSE, "composition", 1, run_result())});
  // Too long for the task: not this run's video; the composition goes on to its downloads.
  serve_task(steps, Json::parse(R"({"duration": 3.5})"));
  call("compose", Json::array({TASK, COMPOSE}));
  EXPECT_EQ(finished_job()["message"], "正在下载合成素材");
  EXPECT_TRUE(fs::exists(earlier));
  EXPECT_FALSE(fs::exists(own));

  service_.forget();
  serve_task(steps, Json::parse(R"({"duration": 2.5})"));
  call("compose", Json::array({TASK, COMPOSE}));
  const Json job = finished_job();
  EXPECT_EQ(job["message"], "视频已合成，可点击另存为移动到目标目录") << job.dump();
  const auto confirmations = service_.seen(child_route(COMPOSE, "composition-complete"));
  ASSERT_EQ(confirmations.size(), 1u);
  EXPECT_EQ(Json::parse(confirmations[0].body)["client_run_id"], RUN);
  EXPECT_TRUE(service_.targets("GET /v1/tasks/" + std::string(TASK) + "/children").empty());  // nothing downloaded
  EXPECT_TRUE(fs::exists(own));
  EXPECT_FALSE(fs::exists(earlier));
}

// While another copy of the program works on the task (it holds the workspace's job lock), a
// local step is refused instead of working in the same files.
TEST_F(LocalStepTest, AStepIsRefusedWhileAnotherProcessWorksOnTheTask) {
  serve_task(Json::array({step_record(COMPOSE, "composition", 1, run_result())}));
  const auto elsewhere = dubloom::platform::lock_file(bridge_->workspace().directory(Json(TASK)) / "job.lock",
                                                      std::chrono::milliseconds(0));
  ASSERT_TRUE(elsewhere);
  EXPECT_EQ(call("compose", Json::array({TASK, COMPOSE}))["message"],
            "该任务的本地文件正由另一个 DubLoom 窗口处理，请等待其完成");
  EXPECT_EQ(bridge_->jobs().record_json(TASK), Json::object());
}

TEST(CompositionRules, DiskSpaceAndDuration) {
  using dubloom::bridge::duration_accepted;
  using dubloom::bridge::enough_space;
  // 104857600 is 100 MiB, the least that is ever enough here. 60 and 0 both stay under that floor,
  // and one byte less is refused.
  EXPECT_TRUE(enough_space(104857600, 60));
  EXPECT_FALSE(enough_space(104857599, 60));
  EXPECT_TRUE(enough_space(104857600, 0));
  // Above the floor the need grows by 1 MiB for each unit of the second argument: 200 needs
  // exactly 200 MiB.
  EXPECT_TRUE(enough_space(200ull * 1048576, 200));
  EXPECT_FALSE(enough_space(200ull * 1048576 - 1, 200));
  // Two percent of 600 is 12, so 588 to 612 passes, ends included.
  for (double actual : {588.0, 600.0, 612.0}) EXPECT_TRUE(duration_accepted(actual, 600)) << actual;
  for (double actual : {587.99, 612.01}) EXPECT_FALSE(duration_accepted(actual, 600)) << actual;
  // Two percent of 30 would be only 0.6; the tolerance does not go below 1, so 29 to 31 passes.
  for (double actual : {29.0, 31.0}) EXPECT_TRUE(duration_accepted(actual, 30)) << actual;
  for (double actual : {28.99, 31.01}) EXPECT_FALSE(duration_accepted(actual, 30)) << actual;
}

TEST(ClipDownloads, TheFirstFailureInListOrderEndsThemAfterTheOnesUnderWay) {
  struct Case {
    const char* name;
    std::size_t failing_late;  // a clip under way that fails after clip 3 has failed (none: 99)
    const char* error;
    std::vector<std::size_t> done;
  };
  // In the second case clip 1 fails after clip 3, yet its error is the one reported because it
  // comes first in the list. Clip 2 came in but is not reported as done, since it follows the
  // failed clip.
  const Case cases[] = {
      {"fourth fails", 99, "clip 3", {0, 1, 2}},
      {"an earlier one fails later", 1, "clip 1", {0}},
  };
  for (const auto& c : cases) {
    std::mutex lock;
    std::condition_variable changed;
    std::set<std::size_t> begun;
    bool third_failed = false;
    std::atomic<int> at_once{0}, most{0};
    std::vector<std::size_t> done;
    auto fetch = [&](std::size_t i) {
      const int now = ++at_once;
      most = std::max(most.load(), now);
      std::unique_lock<std::mutex> guard(lock);
      begun.insert(i);
      // With three at a time, clip 3 can begin only once clip 0 has made room, while 1 and 2 are
      // still waiting.
      if (i == 3) {
        third_failed = true;
        changed.notify_all();
        --at_once;
        throw ClientError("clip 3");
      }
      // Clips 1 and 2 are under way until clip 3's failure has been seen; clip 0 finishes at once.
      if (i == 1 || i == 2) {
        // The wait gives up the lock, without which clip 3 could not get in to fail.
        changed.wait(guard, [&] { return third_failed; });
        guard.unlock();
        // Leaves time, with the lock free, for a further clip to begin. If one did after the
        // failure, it would appear in begun and fail the check below.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        guard.lock();
      }
      // Counted down before the throw, so a failing clip does not stay in the number under way.
      --at_once;
      if (i == c.failing_late) throw ClientError("clip " + std::to_string(i));
    };
    try {
      dubloom::bridge::fetch_in_order(10, 3, fetch, [&](std::size_t i) { done.push_back(i); });
      ADD_FAILURE() << c.name << ": no failure";
    } catch (const ClientError& e) {
      EXPECT_EQ(e.message(), c.error) << c.name;
    }
    // Clips 4 to 9 never begin: a failure stops new downloads, while those under way run to their
    // end.
    EXPECT_EQ(begun, (std::set<std::size_t>{0, 1, 2, 3})) << c.name;
    EXPECT_EQ(done, c.done) << c.name;
    EXPECT_LE(most.load(), 3) << c.name;
  }
  // All ten in: each reported once, in list order.
  std::vector<std::size_t> done;
  dubloom::bridge::fetch_in_order(10, 3, [](std::size_t) {}, [&](std::size_t i) { done.push_back(i); });
  EXPECT_EQ(done, (std::vector<std::size_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
}
