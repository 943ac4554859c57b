// A task's road interrupted at each of its stages and run again, through dubloom-console
// against the local cloud stand-in: the console killed (SIGKILL) while the source is split, while
// each artifact is uploaded, while the dubbed clips are downloaded and while the video is
// composed, the stand-in itself restarted at every other stop; and faults of the stand-in at the
// later stages. After every stop nothing already finished is done again and the task completes.
#include "automation/road_fixture.hpp"

#include "common/digest.hpp"

#include <map>
#include <set>

using dubloom::Json;
using namespace dubloom::testing;
namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

class Resumption : public AutomationRoad {
 protected:
  int seconds() const override { return 15; }  // three lines, three dubbed clips

  void start_cloud() {
    env_.clear();
    cloud_ = std::make_unique<LocalCloud>(dir_ / "cloud", std::vector<std::string>{"--qr-delay", "-1"});
    env_ = cloud_->client_environment();
  }
  void restart_cloud() {
    env_.clear();
    cloud_.reset();
    start_cloud();
  }

  // The task's folder under the signed-in user's, once it exists.
  fs::path workspace() {
    if (!workspace_.empty()) return workspace_;
    std::error_code error;
    for (const auto& user : fs::directory_iterator(dir_ / "DubLoom_Media", error))
      if (fs::is_directory(user.path() / task_)) workspace_ = user.path() / task_;
    return workspace_;
  }

  // A new console after a crash: the token comes from the vault.
  std::unique_ptr<Console> restarted() {
    auto client = console();
    EXPECT_EQ(client->data("bootstrap")["authenticated"], true);
    client->data("dashboard", {1});
    return client;
  }

  // What the user does after a restart: a local step the service still holds in progress is run
  // again by its command (the preparation with the source chosen again), then automation is
  // switched on.
  static void carry_on(Console& client, const std::string& task, const Json& record) {
    for (const auto& step : record["children"]) {
      if (step["task_status"] == 2) continue;
      if (step["task_status"] == 1) {
        const std::string endpoint = step["endpoint"];
        if (endpoint == "audio-prepare")
          client.data("prepare", {task, step["child_id"], client.data("select_video")["handle"]});
        else if (endpoint == "audio-separation")
          client.data("separate_audio", {task, step["child_id"]});
        else if (endpoint == "composition")
          client.data("compose", {task, step["child_id"]});
      }
      break;
    }
    EXPECT_EQ(client.data("toggle_auto", {task})["enabled"], true);
  }

  Json requests() const { return cloud_->admin("GET", "/admin/requests"); }

  // Calls the predicate every `interval` until it holds (at most `longest`).
  static bool wait_until(const std::function<bool()>& ready, std::chrono::milliseconds interval,
                         std::chrono::minutes longest = std::chrono::minutes(5)) {
    const auto limit = Clock::now() + longest;
    while (Clock::now() < limit) {
      if (ready()) return true;
      std::this_thread::sleep_for(interval);
    }
    return false;
  }

  // The object key an upload of the step's current run goes to.
  std::string upload_key(const Json& step, const std::string& artifact) const {
    return "tasks/" + task_ + "/" + step["endpoint"].get<std::string>() + "/" +
           step["result"]["client_run_id"].get<std::string>() + "/" + artifact +
           (artifact == "silent_video" ? ".mp4" : ".wav");
  }

  // Holds the object request of that operation and key for `seconds`.
  void hold_object(const std::string& kind, const std::string& key, double seconds = 1.5) {
    cloud_->admin("POST", "/admin/faults",
                  {{"kind", kind}, {"action", "stall"}, {"key", key}, {"delay_seconds", seconds}});
  }

  // What is finished when the console stops: the uploads the service recorded, the local copies
  // their sidecars prove, and the files that must not be written again.
  struct Finished {
    std::set<std::string> uploads;
    std::set<std::string> downloads;
    std::map<fs::path, fs::file_time_type> files;
    std::size_t objects_seen = 0;  // object requests before the resumption
  };

  Finished finished(const Json& record) {
    Finished out;
    const auto ws = workspace();
    for (const auto& step : record["children"]) {
      if (step["executor"] != "client" || !step["result"].is_object()) continue;
      for (const auto& [name, value] : step["result"].items())
        if (name.size() > 4 && name.substr(name.size() - 4) == "_key" && value.is_string() && value != "")
          out.uploads.insert(value.get<std::string>());
    }
    std::error_code error;
    for (const auto& entry : fs::recursive_directory_iterator(ws, error)) {
      const std::string name = entry.path().filename().string();
      if (name.size() <= 11 || name.substr(name.size() - 11) != ".cache.json") continue;
      const fs::path file = entry.path().parent_path() / name.substr(0, name.size() - 11);
      const Json sidecar = dubloom::parse(read_file(entry.path()));
      if (fs::exists(file) && dubloom::sha256_file(file) == sidecar["sha256"]) out.downloads.insert(sidecar["key"]);
    }
    const Json prepared = step_of(record, "audio-prepare")["result"];
    if (prepared.is_object() && prepared.value("silent_video_key", "") != "" && prepared.value("audio_key", "") != "")
      for (const char* name : {"silent.mp4", "source.wav"}) out.files[ws / name] = fs::last_write_time(ws / name);
    const Json separated = step_of(record, "audio-separation")["result"];
    if (separated.is_object() && separated.contains("client_run_id")) {
      const auto folder = ws / ("separation-" + separated["client_run_id"].get<std::string>());
      if (fs::exists(folder / "vocals.wav") && fs::exists(folder / "background.wav"))
        for (const char* name : {"vocals.wav", "background.wav"})
          out.files[folder / name] = fs::last_write_time(folder / name);
    }
    const Json composed = step_of(record, "composition")["result"];
    if (composed.is_object() && composed.contains("client_run_id")) {
      const auto video = ws / (composed["client_run_id"].get<std::string>() + ".mp4");
      if (fs::exists(video)) out.files[video] = fs::last_write_time(video);
    }
    out.objects_seen = requests()["objects"].size();
    return out;
  }

  // Nothing finished at the last stop was done again since.
  void expect_not_repeated(const Finished& before) {
    const Json objects = requests()["objects"];
    for (std::size_t i = before.objects_seen; i < objects.size(); ++i) {
      const Json& seen = objects[i];
      const std::string key = seen["key"];
      if (seen["operation"] == "GetObject")
        EXPECT_FALSE(before.downloads.count(key)) << "downloaded again: " << key;
      else
        EXPECT_FALSE(before.uploads.count(key)) << "uploaded again: " << seen;
    }
    for (const auto& [file, time] : before.files)
      EXPECT_EQ(fs::last_write_time(file), time) << "written again: " << file;
  }

  std::vector<std::unique_ptr<ScopedEnv>> env_;
  std::unique_ptr<LocalCloud> cloud_;
  std::string task_ = dubloom::fresh_identifier();
  fs::path workspace_;
  std::size_t calls_seen_ = 0;  // service requests before the resumption
  std::string held_key_;        // the object key of the upload held last
};

TEST_F(Resumption, AConsoleKilledAtEachStageResumesWithoutRepeatingFinishedWork) {
  start_cloud();
  struct Stage {
    const char* name;
    bool restart_cloud;  // the stand-in is restarted too before the console comes back
    // Sets the faults that hold the stage once the task's record allows; true when done.
    std::function<bool(const Json& status)> hold;
    // The stage is under way: the console is killed now.
    std::function<bool(const Json& status)> under_way;
  };
  // Held uploads: the object PUT of the artifact stalls; its credentials show it under way.
  auto upload = [&](const char* name, bool restart, const char* endpoint, const char* artifact) {
    return Stage{
        name, restart,
        [=, this](const Json& status) {
          const Json step = step_of(status["task"], endpoint);
          if (step["task_status"] != 1) return false;
          held_key_ = upload_key(step, artifact);
          hold_object("object-put", held_key_);
          return true;
        },
        [=, this](const Json&) {
          const Json calls = requests()["calls"];
          for (std::size_t i = calls_seen_; i < calls.size(); ++i)
            if (calls[i]["kind"] == "upload-credentials" && calls[i].value("artifact", "") == artifact &&
                calls[i]["status"] == 200)
              return true;
          return false;
        }};
  };
  auto clip_key = [](const Json& status, std::size_t i) {
    return step_of(status["task"], "speech")["result"]["segments"][i]["audio_key"].get<std::string>();
  };
  auto job_message = [](const Json& status, const std::string& prefix) {
    return status["job"].value("message", std::string()).rfind(prefix, 0) == 0;
  };
  bool gated = false;
  const Stage stages[] = {
      {"splitting the source", false, [](const Json&) { return true; },
       [this](const Json&) {
         const auto ws = workspace();
         return !ws.empty() && (fs::exists(ws / "preparing-silent.mp4") || fs::exists(ws / "preparing-source.wav"));
       }},
      upload("uploading language sample 1", true, "audio-prepare", "language_sample_0"),
      upload("uploading language sample 2", false, "audio-prepare", "language_sample_1"),
      upload("uploading language sample 3", true, "audio-prepare", "language_sample_2"),
      upload("uploading the silent picture", false, "audio-prepare", "silent_video"),
      upload("uploading the source track", true, "audio-prepare", "source_audio"),
      upload("uploading the vocals", false, "audio-separation", "vocals"),
      upload("uploading the background", true, "audio-separation", "background"),
      // The plan waits a moment, so that the clips are held before the composition begins.
      {"downloading clips 2 and 3", false,
       [&](const Json& status) {
         if (!gated) {
           cloud_->admin("POST", "/admin/faults",
                         {{"kind", "step:subtitle-alignment"}, {"action", "slow"}, {"delay_seconds", 1.5}});
           gated = true;
         }
         if (step_of(status["task"], "speech")["task_status"] != 2) return false;
         for (std::size_t i : {1, 2}) hold_object("object-get", clip_key(status, i), 8);
         return true;
       },
       [&](const Json& status) { return status["job"]["message"] == "已准备配音 1/3"; }},
      {"downloading clip 3", true,
       [&](const Json& status) {
         hold_object("object-get", clip_key(status, 2), 8);
         return true;
       },
       [&](const Json& status) { return status["job"]["message"] == "已准备配音 2/3"; }},
      {"composing", false, [](const Json&) { return true; },
       [&](const Json& status) { return job_message(status, "正在合成视频"); }},
  };

  auto client = console();
  const Json chosen = sign_in_and_choose(*client, *cloud_);
  std::optional<Finished> before;
  bool created = false;
  for (const auto& stage : stages) {
    SCOPED_TRACE(stage.name);
    const auto began = Clock::now();
    bool held = false;
    if (!created) {
      held = stage.hold(Json());
      client->data("create_task", {chosen["handle"], task_, "en"});
      created = true;
    }
    // The splitting is watched on the disk alone: a status read would take longer than it.
    const bool on_disk = std::string(stage.name) == "splitting the source";
    const bool reached = wait_until(
        [&] {
          const Json status = on_disk ? Json() : client->data("task", {task_});
          if (!held) held = stage.hold(status);
          return held && stage.under_way(status);
        },
        std::chrono::milliseconds(on_disk ? 1 : 25));
    ASSERT_TRUE(reached);
    if (std::string(stage.name).rfind("uploading", 0) == 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the object is on its way
    client->kill();
    client.reset();
    if (before) expect_not_repeated(*before);
    if (stage.restart_cloud) {
      restart_cloud();  // ends the held requests
    } else {
      // A held upload ends by itself (its late answer goes nowhere); the next run starts once it
      // has, so that it cannot land over the new one.
      const std::size_t seen = requests()["objects"].size();
      if (std::string(stage.name).rfind("uploading", 0) == 0) {
        EXPECT_TRUE(wait_until([&] { return requests()["objects"].size() > seen; }, std::chrono::milliseconds(50)));
      }
      cloud_->admin("DELETE", "/admin/faults");
    }
    client = restarted();
    const Json status = client->data("task", {task_});
    before = finished(status["task"]);
    calls_seen_ = requests()["calls"].size();
    // The stop came while the stage was under way: its work is not recorded as finished.
    const std::string name = stage.name;
    if (name == "splitting the source") {
      EXPECT_EQ(step_of(status["task"], "audio-prepare")["result"].value("silent_video_key", Json()), nullptr);
    } else if (name.rfind("downloading", 0) == 0) {
      const std::size_t proven = name == "downloading clip 3" ? 2 : 1;
      for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(before->downloads.count(clip_key(status, i)), i < proven) << i;
    } else if (name.rfind("uploading", 0) == 0) {
      EXPECT_FALSE(before->uploads.count(held_key_)) << held_key_;  // the held upload is not recorded
    } else if (name == "composing") {
      EXPECT_EQ(before->files.size(), 4u);  // the tracks and the separation, no finished video
    }
    std::cerr << stage.name << ": stopped and back after "
              << std::chrono::duration<double>(Clock::now() - began).count() << " s\n";
    carry_on(*client, task_, status["task"]);
  }
  const Json status = follow(*client, task_);
  expect_not_repeated(*before);
  for (const auto& step : status["task"]["children"]) EXPECT_EQ(step["task_status"], 2) << step;
  EXPECT_EQ(status["job"]["message"], "视频已合成，可点击另存为移动到目标目录") << status["job"];
  EXPECT_EQ(status["local_result"], true);
  save_and_check(*client, task_, status);
}

// A console killed while it separates comes back and automation alone runs the step again
// (nobody calls its command); killed again with both tracks separated, and then with the video
// composed but not confirmed, the page's way out (report the local run failed, retry) starts a
// new run that separates and composes nothing again.
TEST_F(Resumption, AKilledStepResumesByItselfAndARetryKeepsWhatWasFinished) {
  start_cloud();
  auto client = console();
  const Json chosen = sign_in_and_choose(*client, *cloud_);
  client->data("create_task", {chosen["handle"], task_, "en"});
  const auto job_message = [&](const std::string& prefix) {
    return client->data("task", {task_})["job"].value("message", std::string()).rfind(prefix, 0) == 0;
  };
  const auto tracks_of = [&](const Json& record) {
    const auto folder =
        workspace() / ("separation-" + step_of(record, "audio-separation")["result"]["client_run_id"].get<std::string>());
    return std::map<std::string, fs::file_time_type>{
        {"vocals.wav", fs::last_write_time(folder / "vocals.wav")},
        {"background.wav", fs::last_write_time(folder / "background.wav")}};
  };
  const auto retry = [&](const char* endpoint) {
    const Json step = step_of(client->data("task", {task_})["task"], endpoint);
    EXPECT_EQ(step["task_status"], 1) << step;
    client->data("fail_local", {task_, step["child_id"]});
    client->data("restart_step", {task_, step["child_id"]});
    EXPECT_EQ(client->data("toggle_auto", {task_})["enabled"], true);
  };

  // Killed while separating; back, automation alone resumes the step in progress.
  ASSERT_TRUE(wait_until([&] { return job_message("正在本地分离人声与背景音"); }, std::chrono::milliseconds(25)));
  client->kill();
  client.reset();
  client = restarted();
  Json separation = step_of(client->data("task", {task_})["task"], "audio-separation");
  ASSERT_EQ(separation["task_status"], 1);
  held_key_ = upload_key(separation, "vocals");
  hold_object("object-put", held_key_, 30);
  calls_seen_ = requests()["calls"].size();
  EXPECT_EQ(client->data("toggle_auto", {task_})["enabled"], true);

  // Killed while the vocals go up, both tracks separated; the retry takes them as they are.
  ASSERT_TRUE(wait_until(
      [&] {
        const Json calls = requests()["calls"];
        for (std::size_t i = calls_seen_; i < calls.size(); ++i)
          if (calls[i]["kind"] == "upload-credentials" && calls[i].value("artifact", "") == "vocals") return true;
        return false;
      },
      std::chrono::milliseconds(50), std::chrono::minutes(15)))  // a whole separation, on a busy machine
      << client->data("task", {task_});
  client->kill();
  client.reset();
  Json record;
  record["children"] = Json::array({separation});
  const auto separated = tracks_of(record);
  restart_cloud();  // ends the held upload
  client = restarted();
  retry("audio-separation");

  // The confirmation of the composed video fails; the retry confirms that video.
  cloud_->admin("POST", "/admin/faults", {{"kind", "composition-complete"}, {"action", "error"}, {"status", 500},
                                          {"code", "INTERNAL_ERROR"}, {"message", "服务暂不可用"}});
  Json status = follow(*client, task_);
  ASSERT_EQ(status["job"]["error"], "服务暂不可用") << status;
  const Json composition = step_of(status["task"], "composition");
  const auto video = workspace() / (composition["result"]["client_run_id"].get<std::string>() + ".mp4");
  ASSERT_TRUE(fs::exists(video));
  const auto composed_at = fs::last_write_time(video);
  const std::size_t objects_before = requests()["objects"].size();
  retry("composition");
  status = follow(*client, task_);

  for (const auto& step : status["task"]["children"]) EXPECT_EQ(step["task_status"], 2) << step;
  EXPECT_EQ(status["job"]["message"], "视频已合成，可点击另存为移动到目标目录") << status["job"];
  EXPECT_EQ(tracks_of(status["task"]), separated);  // the tracks of the killed run, not separated again
  const auto finished = workspace() / (step_of(status["task"], "composition")["result"]["client_run_id"].get<std::string>() + ".mp4");
  EXPECT_NE(finished, video);
  EXPECT_EQ(fs::last_write_time(finished), composed_at);  // confirmed, not composed again
  EXPECT_EQ(requests()["objects"].size(), objects_before);  // nothing downloaded for it
  std::error_code error;
  for (const auto& entry : fs::recursive_directory_iterator(workspace(), error)) {
    const std::string name = entry.path().filename().string();
    EXPECT_NE(name.rfind("separating-", 0), 0u) << entry.path();
    if (entry.path().extension() == ".mp4") {
      EXPECT_TRUE(name == "silent.mp4" || entry.path() == finished) << entry.path();
    }
  }
}

class LaterFaults : public Resumption {
 protected:
  int seconds() const override { return 5; }  // one dubbed clip

  // Nothing half-written in the workspace: no staging file, no clip without the sidecar that
  // proves it.
  void expect_nothing_half_written() {
    std::error_code error;
    for (const auto& entry : fs::recursive_directory_iterator(workspace(), error)) {
      const std::string name = entry.path().filename().string();
      EXPECT_FALSE(name.size() > 5 && name.substr(name.size() - 5) == ".part") << entry.path();
      if (name.rfind("speech-", 0) == 0 && entry.path().extension() == ".wav") {
        const auto sidecar = fs::path(entry.path().string() + ".cache.json");
        ASSERT_TRUE(fs::exists(sidecar)) << entry.path();
        EXPECT_EQ(dubloom::parse(read_file(sidecar))["sha256"], dubloom::sha256_file(entry.path()));
      }
    }
  }

  // The run's finished video, when the composition has a run.
  fs::path finished_video(const Json& record) {
    const Json result = step_of(record, "composition")["result"];
    if (!result.is_object() || !result.contains("client_run_id")) return {};
    return workspace() / (result["client_run_id"].get<std::string>() + ".mp4");
  }

  // The calls of a kind (and artifact) the service answered with 200 since the index.
  std::size_t answered(const std::string& kind, const std::string& artifact, std::size_t since) {
    const Json calls = requests()["calls"];
    std::size_t n = 0;
    for (std::size_t i = since; i < calls.size(); ++i)
      if (calls[i]["kind"] == kind && calls[i].value("artifact", "") == artifact && calls[i]["status"] == 200) ++n;
    return n;
  }
};

TEST_F(LaterFaults, EndTheJobOrTheLoopWithTheirMessageAndARetryCompletes) {
  start_cloud();
  const char* const STOPPED = "步骤失败或结果不确定，请手动核查后重试";
  struct Case {
    const char* name;
    Json fault;
    const char* message;  // the loop's last message
    bool job_failed;      // the message is the local job's error too
    std::function<void(const Json& record)> check;  // what the service and the disk hold then
  };
  std::size_t calls_before = 0;
  const Case cases[] = {
      {"error status when the separation asks for its source",
       {{"kind", "artifacts"}, {"action", "error"}, {"status", 500}, {"code", "INTERNAL_ERROR"},
        {"message", "服务暂不可用"}},
       "服务暂不可用", true,
       [&](const Json& record) {
         const Json result = step_of(record, "audio-separation")["result"];
         EXPECT_FALSE(result.contains("vocals_key") || result.contains("background_key")) << result;
         const auto folder = workspace() / ("separation-" + result["client_run_id"].get<std::string>());
         EXPECT_FALSE(fs::exists(folder / "vocals.wav") || fs::exists(folder / "background.wav"));
       }},
      {"dropped connection when the vocals are to be uploaded",
       {{"kind", "upload-credentials"}, {"action", "drop"}}, nullptr, true,
       [&](const Json& record) {
         EXPECT_FALSE(step_of(record, "audio-separation")["result"].contains("vocals_key"));
         EXPECT_EQ(answered("upload-complete", "vocals", calls_before), 0u);
       }},
      {"failed cloud step", {{"kind", "step:speech"}, {"action", "fail"}, {"message", "语音合成失败"}}, STOPPED,
       false, [&](const Json& record) { EXPECT_EQ(step_of(record, "speech")["task_status"], 3); }},
      {"uncertain cloud result", {{"kind", "step:subtitle-alignment"}, {"action", "uncertain"}}, STOPPED, false,
       [&](const Json& record) {
         EXPECT_EQ(step_of(record, "subtitle-alignment")["execution"]["retry_requires_confirmation"], true);
       }},
      {"dropped clip download", {{"kind", "object-get"}, {"action", "drop"}},
       "下载中断，请重试；已生成配音不会重新计费", true,
       [&](const Json& record) { EXPECT_FALSE(fs::exists(finished_video(record))); }},
      {"expired download links", {{"kind", "download-link"}, {"action", "expired"}, {"count", 0}},
       "下载链接已过期，请重试", true,
       [&](const Json& record) { EXPECT_FALSE(fs::exists(finished_video(record))); }},
      {"error status when the composition is confirmed",
       {{"kind", "composition-complete"}, {"action", "error"}, {"status", 500}, {"code", "INTERNAL_ERROR"},
        {"message", "服务暂不可用"}},
       "服务暂不可用", true,
       [&](const Json& record) {
         EXPECT_TRUE(fs::exists(finished_video(record)));  // composed, not confirmed
         EXPECT_EQ(step_of(record, "composition")["task_status"], 1);
       }},
  };

  auto client = console();
  const Json chosen = sign_in_and_choose(*client, *cloud_);
  bool created = false;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto began = Clock::now();
    cloud_->admin("DELETE", "/admin/faults");
    cloud_->admin("POST", "/admin/faults", c.fault);
    calls_before = requests()["calls"].size();
    if (!created) {
      client->data("create_task", {chosen["handle"], task_, "en"});
      created = true;
    } else {
      // The retry of the step that stopped, as the page makes it: a failed local run is reported
      // first; an uncertain cloud result needs the user's confirmation.
      const Json record = client->data("task", {task_})["task"];
      for (const auto& step : record["children"]) {
        if (step["task_status"] == 2) continue;
        if (step["executor"] == "client" && step["task_status"] == 1) client->data("fail_local", {task_, step["child_id"]});
        const bool confirm = step["execution"].value("retry_requires_confirmation", false);
        if (confirm) {
          const Json refused = client->run("restart_step", {task_, step["child_id"], nullptr, false});
          EXPECT_EQ(refused["code"], "RETRY_CONFIRMATION_REQUIRED") << refused;
        }
        client->data("restart_step", {task_, step["child_id"], nullptr, confirm});
        break;
      }
      client->data("toggle_auto", {task_});
    }
    const Json status = follow(*client, task_);
    std::string message = c.message ? c.message : status["automation"]["message"].get<std::string>();
    if (!c.message) {
      EXPECT_EQ(message.rfind("业务服务连接失败", 0), 0u) << message;
    }
    EXPECT_EQ(status["automation"]["message"], message);
    EXPECT_EQ(status["automation"]["enabled"], false);
    EXPECT_EQ(status["job"]["error"], c.job_failed ? Json(message) : Json()) << status["job"];
    c.check(status["task"]);
    expect_nothing_half_written();
    std::cerr << c.name << ": " << std::chrono::duration<double>(Clock::now() - began).count() << " s\n";
  }
  // The last stop came after the run's video was composed: running the composition again only
  // confirms that video.
  cloud_->admin("DELETE", "/admin/faults");
  const Json record = client->data("task", {task_})["task"];
  const auto video = finished_video(record);
  const auto composed_at = fs::last_write_time(video);
  const std::size_t objects_before = requests()["objects"].size();
  client->data("compose", {task_, step_of(record, "composition")["child_id"]});
  const Json status = follow(*client, task_);
  for (const auto& step : status["task"]["children"]) EXPECT_EQ(step["task_status"], 2) << step;
  EXPECT_EQ(status["job"]["message"], "视频已合成，可点击另存为移动到目标目录") << status["job"];
  EXPECT_EQ(fs::last_write_time(video), composed_at);
  EXPECT_EQ(requests()["objects"].size(), objects_before);  // nothing fetched again
  save_and_check(*client, task_, status);
}

}  // namespace
