// Choosing the video, creating the task, the task status, the target language and the
// notices about steps, against the loopback business service and real FFprobe.
#include "bridge/bridge_fixture.hpp"
#include "common/identifier.hpp"

#include <sys/stat.h>

using namespace dubloom::testing;
using dubloom::Json;
namespace fs = std::filesystem;

namespace {

// Each test starts signed in, with TASK readable from the service. Replies are keyed by method and
// path, and the tests rely on a later registration for the same key replacing the earlier one, so
// a test can change the task record halfway through.
class TaskTest : public BridgeFixture {
 protected:
  void SetUp() override {
    BridgeFixture::SetUp();
    sign_in();
    // Both replies are needed by the status command, which reads the task and then its video
    // information. The step commands read the task record too, before they decide anything.
    service_.ok(std::string("GET /v1/tasks/") + TASK, task_record());
    service_.ok(std::string("GET /v1/tasks/") + TASK + "/video-info", Json{{"duration", 1.0}});
  }

  // Queues the path before the call, because the dialog takes its answer from the front of the
  // queue during the command. With nothing queued the dialog returns no path, which stands for a
  // cancelled choice.
  Json choose(const fs::path& path) {
    window_.opens.push_back(path);
    return call("select_video");
  }

  std::vector<std::string> business_requests() {
    std::vector<std::string> out;
    for (const auto& request : service_.seen())
      if (request.target.rfind("/v1/", 0) == 0 && request.target != "/v1/user/profile" + std::string())
        out.push_back(request.method + " " + request.target);
    return out;
  }
};

}  // namespace

TEST_F(TaskTest, SelectVideoChecksTheChosenFile) {
  // The queue is empty here, so the dialog counts as cancelled. That is a success with null data,
  // not a failure envelope.
  EXPECT_EQ(dubloom::dump(call("select_video")), R"({"ok":true,"data":null})");
  EXPECT_EQ(window_.asked.back(), "open 选择视频 视频 (*.mp4;*.mov;*.mkv;*.avi;*.webm;*.m4v)");

  const Json chosen = ok_data(choose(sample_video()));
  EXPECT_EQ(chosen.size(), 4u);
  // Normalising the handle gives back the same text, so the page already holds it in its canonical
  // form.
  EXPECT_EQ(chosen["handle"], dubloom::identifier(chosen["handle"]));
  EXPECT_EQ(chosen["title"], "av.mp4");
  // The duration is measured by the real FFprobe, hence the tolerance. The next check keeps the
  // value a floating-point number even when it is a whole count of seconds.
  EXPECT_NEAR(chosen["duration"].get<double>(), 1.0, 0.1);
  EXPECT_TRUE(chosen["duration"].is_number_float());
  EXPECT_EQ(chosen["bytes"], fs::file_size(sample_video()));
  // A handle stands for one choice, not for a path: choosing the same file again gives a new one.
  // This second accepted choice is also why two protected paths are expected at the end.
  EXPECT_NE(ok_data(choose(sample_video()))["handle"], chosen["handle"]);

  // A file with just one of the two streams is refused, and the message is the same whichever is
  // absent.
  expect_failure(choose(sample_video("audio")), "CLIENT_ERROR", "视频必须同时包含画面和音轨");
  expect_failure(choose(sample_video("video")), "CLIENT_ERROR", "视频必须同时包含画面和音轨");
  // The extension alone is not enough: the content has to yield a duration. The message ends with
  // the file name so the user can tell which file failed.
  write_file(home_ / "notes.mp4", "not a video");
  expect_failure(choose(home_ / "notes.mp4"), "CLIENT_ERROR", "无法读取有效媒体时长，请检查文件（notes.mp4）");

  // Inside the workspace root, directly or through a link: refused before any probe (the
  // file is no video, and the answer is not the probe's).
  const auto inside = home_.path() / "DubLoom_Media" / "x" / "clip.mp4";
  fs::create_directories(inside.parent_path());
  write_file(inside, "not a video");
  // Seen as text, the path through this link lies outside the workspace root. It is refused only
  // if the link is resolved before the comparison.
  fs::create_directory_symlink(inside.parent_path(), home_ / "shortcut");
  for (const auto& path : {inside, home_.path() / "shortcut" / "clip.mp4"})
    expect_failure(choose(path), "CLIENT_ERROR", "请选择 DubLoom_Media 任务缓存目录以外的位置，以免文件随任务清理");
  EXPECT_EQ(bridge_->user().protected_paths().size(), 2u);  // the two accepted choices only
}

// A named pipe would hold the probe for its whole time limit; a link, a directory or a device
// is no video file either. Each is refused at once.
TEST_F(TaskTest, SelectVideoRefusesWhatIsNotARegularFile) {
  const fs::path pipe = home_ / "pipe.mp4";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  // The link points to a video that is accepted when chosen directly, so the refusal can only come
  // from the link itself.
  fs::create_symlink(sample_video(), home_ / "link.mp4");
  fs::create_directories(home_ / "folder.mp4");
  // The device path is spelled as fs::path because all elements of the braced list must have one
  // type for the loop to deduce it.
  for (const fs::path& path : {pipe, home_ / "link.mp4", home_ / "folder.mp4", fs::path("/dev/zero")}) {
    expect_failure(choose(path), "CLIENT_ERROR", "所选项目不是普通的视频文件，请选择视频文件本身");
  }
  EXPECT_TRUE(bridge_->user().protected_paths().empty());
}

TEST_F(TaskTest, TwelveHoursAreTheLongestVideo) {
  FakeRoot root;
  // The limit is inclusive: 12 * 3600 = 43200 seconds passes, and half a second more is refused.
  for (const auto& [duration, ok] : {std::pair{"43200.000000", true}, std::pair{"43200.500000", false}}) {
    // The scripted ffprobe reports an exact duration without needing a file of that length. Both
    // stream types are listed so that the picture-and-sound check passes and the duration alone
    // decides. The quoted heredoc mark keeps the shell from expanding the JSON.
    root.script("ffprobe", std::string("cat <<'E'\n{\"streams\": [{\"codec_type\": \"video\"}, {\"codec_type\": \"audio\"}], "
                                       "\"format\": {\"duration\": \"") + duration + "\"}}\nE\n");
    const Json envelope = choose(sample_video());
    if (ok) EXPECT_EQ(ok_data(envelope)["duration"], 43200.0);
    else expect_failure(envelope, "CLIENT_ERROR", "视频时长不能超过12小时");
  }
}

TEST_F(TaskTest, CreateTaskSendsTheTitleAndTheLanguageUnderTheChosenId) {
  const Json chosen = ok_data(choose(sample_video()));
  const Json handle = chosen["handle"];
  const Json created = Json{{"task_id", TASK}, {"title", "av.mp4"}, {"status", "created"}};
  service_.ok("POST /v1/tasks", created);

  // Taken after the choice, so the later comparison shows that none of the refused calls below
  // reached the service.
  const auto before = service_.seen().size();
  for (const Json& language : {Json(nullptr), Json("  \t"), Json(3)})
    expect_failure(call("create_task", Json::array({handle, TASK, language})), "CLIENT_ERROR", "请选择目标语言");
  // A missing language gets the same message as a blank one, so two arguments are accepted as a
  // call. One or four arguments give the generic answer instead.
  expect_failure(call("create_task", Json::array({handle, TASK})), "CLIENT_ERROR", "请选择目标语言");
  for (const Json& unknown : {Json("no-such-handle"), Json(12), Json(nullptr)})
    expect_failure(call("create_task", Json::array({unknown, TASK, "en"})), "CLIENT_ERROR", "请重新选择视频");
  expect_failure(call("create_task", Json::array({handle, "not-an-id", "en"})), "CLIENT_ERROR", "任务标识无效");
  EXPECT_EQ(service_.seen().size(), before);

  // The service refuses: nothing is bound to the task.
  service_.reply("POST /v1/tasks", {200, R"({"code": "POINTS_LOW", "message": "点数不足"})"});
  // The HTTP status is 200, yet the call fails: the code in the body decides, and both code and
  // message reach the page unchanged.
  expect_failure(call("create_task", Json::array({handle, TASK, " en "})), "POINTS_LOW", "点数不足");
  // The single entry comes from choosing the file. The refused creation added none, and the handle
  // stays usable for the next attempt.
  EXPECT_EQ(bridge_->user().protected_paths().size(), 1u);

  service_.ok("POST /v1/tasks", created);
  // The same id as TASK in upper case and braces. It is accepted, and the header checked below
  // carries the canonical lower-case form.
  const std::string upper = "{" + std::string("0F8FAD5B-D9CB-469F-A165-70867728950E") + "}";
  EXPECT_EQ(ok_data(call("create_task", Json::array({handle, upper, " en "}))), created);
  const auto sent = service_.last("POST", "/v1/tasks");
  // The language is tested for being blank but not trimmed, so " en " travels with its spaces. The
  // title is the name of the chosen file.
  EXPECT_EQ(sent->body, R"({"title":"av.mp4","target_language":" en "})");
  EXPECT_EQ(sent->headers.at("X-Task-Id"), TASK);
  EXPECT_EQ(sent->headers.at("Content-Type"), "application/json");
  // The same path stands twice: once for the choice and once for its binding to the created task.
  EXPECT_EQ(bridge_->user().protected_paths(), (std::vector<fs::path>{sample_video(), sample_video()}));

  // A chosen file that is gone since.
  const auto copy = home_ / "copy.mp4";
  // A copy is used because the file is deleted next, and the shared sample has to survive. The
  // handle is still known, but with its file gone it is answered like an unknown one.
  fs::copy_file(sample_video(), copy);
  const Json gone = ok_data(choose(copy))["handle"];
  fs::remove(copy);
  expect_failure(call("create_task", Json::array({gone, OTHER_TASK, "en"})), "CLIENT_ERROR", "请重新选择视频");
}

TEST_F(TaskTest, TaskStatusReadsTaskInfoAndAccountInThisOrder) {
  // The name differs from the one used elsewhere, so the status must show the profile as just
  // read.
  service_.ok("GET /v1/user/profile", profile_of(42, "新名字"));
  const auto before = service_.seen().size();
  const Json status = ok_data(call("task", Json::array({TASK})));
  const auto seen = service_.seen();
  // Fatal on purpose: the lines below index three entries past the earlier count, which would run
  // off a shorter list.
  ASSERT_EQ(seen.size(), before + 3);
  EXPECT_EQ(seen[before].target, std::string("/v1/tasks/") + TASK);
  EXPECT_EQ(seen[before + 1].target, std::string("/v1/tasks/") + TASK + "/video-info");
  // The step id in this header comes from the task record, so the task has to be read first.
  EXPECT_EQ(seen[before + 1].headers.at("X-Child-Id"), PREPARE_STEP);
  EXPECT_EQ(seen[before + 2].target, "/v1/user/profile");
  // Comparing the dumped text checks types along with values: the duration stays 1.0, an absent
  // job is an empty object, and the missing recovery is null.
  EXPECT_EQ(dubloom::dump(Json::array({status["info"], status["job"], status["audio_recovery"], status["profile"],
                                       status["local_result"], status["automation"]})),
            R"([{"duration":1.0},{},null,{"user_id":42,"nickname":"新名字"},false,{"enabled":false}])");
  EXPECT_EQ(status["task"], task_record());
  std::vector<std::string> keys;
  for (const auto& [key, value] : status.items()) keys.push_back(key);
  // The keys are compared in sequence, so their order in the answer is part of the check.
  EXPECT_EQ(keys, (std::vector<std::string>{"task", "info", "job", "audio_recovery", "profile", "local_result", "automation",
                                            "step_commands", "saved_path"}));
  EXPECT_EQ(status["saved_path"], nullptr);
  // Which steps this machine runs, and the command that starts each step, so the page need not derive them.
  EXPECT_EQ(dubloom::dump(status["step_commands"]),
            std::string("{\"") + PREPARE_STEP + R"(":{"local":true,"command":"prepare"},")" + SPEECH_STEP +
                R"(":{"local":false,"command":"start_step"},")" + COMPOSE_STEP + R"(":{"local":true,"command":"compose"}})");
  EXPECT_FALSE(fs::exists(workspace()));  // never created by the status

  // The finished video of the composition's current run in the workspace.
  service_.ok(std::string("GET /v1/tasks/") + TASK, task_record(2, "{44444444444444444444444444444444}"));
  fs::create_directories(workspace());
  // The record writes the run id in braces without hyphens, while the file name uses the
  // hyphenated form, so the id must be normalised before the name is built. The content is no real
  // video: a file under the right name is enough.
  write_file(workspace() / (std::string(RUN) + ".mp4"), "video");
  EXPECT_EQ(ok_data(call("task", Json::array({TASK})))["local_result"], true);

  // A job record is copied.
  HeldJob job(*bridge_, TASK);
  const Json running = ok_data(call("task", Json::array({TASK})))["job"];
  EXPECT_EQ(dubloom::dump(running), R"({"running":true,"message":"准备中","progress":null,"error":null})");
}

TEST_F(TaskTest, TaskStatusFailures) {
  // A linked workspace.
  fs::create_directories(workspace().parent_path());
  // Only the parent directory was created above, which leaves the workspace's own name free for
  // the link.
  fs::create_directory_symlink(home_.path(), workspace());
  expect_failure(call("task", Json::array({TASK})), "LOCAL_CLEANUP_UNSAFE", "本地任务目录存在链接，已停止清理，请检查目录位置");
  // Removes the link, not the directory it points to. Left in place, it would make the next case
  // fail for the same reason as this one.
  fs::remove(workspace());
  // A task without audio preparation: the generic answer, and the reason in the client log.
  Json task = task_record();
  // Drops the first child, the audio preparation, whose id the video-info request needs.
  task["children"].erase(0);
  service_.ok(std::string("GET /v1/tasks/") + TASK, task);
  expect_failure(call("task", Json::array({TASK})), "CLIENT_ERROR", GENERIC);
  const auto log = client_log();
  // The page gets the generic message, while the log holds the command, the kind of error and the
  // reason. The sign-in token must not appear there.
  EXPECT_NE(log.find(" task ValueError\nthe task has no audio-prepare step\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("token-a"), std::string::npos);
  // Another user's task, as the service refuses it.
  for (const char* method : {"GET", "DELETE"})
    service_.reply(method + std::string(" /v1/tasks/") + OTHER_TASK, {404, R"({"code": "TASK_NOT_FOUND", "message": "任务不存在"})"});
  for (const char* command : {"task", "save_result", "delete_task"})
    expect_failure(call(command, Json::array({OTHER_TASK})), "TASK_NOT_FOUND", "任务不存在");
  // No PUT or POST is registered for this task, so the refusal has to come from reading the task
  // first. For set_language the step id merely serves as a non-blank language.
  for (const char* command : {"start_step", "reserve", "fail_local", "set_language"})
    expect_failure(call(command, Json::array({OTHER_TASK, PREPARE_STEP})), "TASK_NOT_FOUND", "任务不存在");
}

TEST_F(TaskTest, SetLanguageAndStepNotices) {
  service_.ok(std::string("PUT /v1/tasks/") + TASK + "/target-language", Json{{"target_language", "ja"}});
  EXPECT_EQ(ok_data(call("set_language", Json::array({TASK, "ja"}))), Json::parse(R"({"target_language": "ja"})"));
  auto sent = service_.last("PUT", std::string("/v1/tasks/") + TASK + "/target-language");
  EXPECT_EQ(sent->body, R"({"target_language":"ja"})");
  // The language belongs to the whole task, yet the request names the audio preparation as its
  // child step.
  EXPECT_EQ(sent->headers.at("X-Child-Id"), PREPARE_STEP);

  // A cloud step starts; a client step is refused without asking the service.
  const Json started = Json{{"child_id", SPEECH_STEP}, {"task_status", 1}};
  service_.ok(std::string("POST /v1/tasks/") + TASK + "/steps/speech", started);
  EXPECT_EQ(ok_data(call("start_step", Json::array({TASK, SPEECH_STEP}))), started);
  EXPECT_EQ(service_.last("POST", std::string("/v1/tasks/") + TASK + "/steps/speech")->headers.at("X-Child-Id"), SPEECH_STEP);
  auto before = service_.seen().size();
  expect_failure(call("start_step", Json::array({TASK, PREPARE_STEP})), "CLIENT_ERROR", "该步骤需要本地文件处理");
  EXPECT_EQ(service_.seen().size(), before + 1);  // the task read only

  // reserve and fail_local send the current run id, or null.
  service_.ok(std::string("GET /v1/tasks/") + TASK, task_record(1, RUN));
  service_.ok(std::string("POST /v1/tasks/") + TASK + "/reserve", Json{{"reserved", true}});
  EXPECT_EQ(ok_data(call("reserve", Json::array({TASK, COMPOSE_STEP}))), Json::parse(R"({"reserved": true})"));
  EXPECT_EQ(service_.last("POST", std::string("/v1/tasks/") + TASK + "/reserve")->body, R"({"upload_id":"44444444-4444-4444-4444-444444444444"})");
  const std::string failed = std::string("/v1/tasks/") + TASK + "/children/" + PREPARE_STEP + "/client-failed";
  service_.ok("POST " + failed, nullptr);
  EXPECT_EQ(dubloom::dump(call("fail_local", Json::array({TASK, PREPARE_STEP}))), R"({"ok":true,"data":null})");
  sent = service_.last("POST", failed);
  // The run set above belongs to the composition. The preparation step has none, so null is sent
  // and not the other step's run.
  EXPECT_EQ(sent->body, R"({"upload_id":null})");
  EXPECT_EQ(sent->headers.at("X-Task-Id"), TASK);
  EXPECT_EQ(sent->headers.at("X-Child-Id"), PREPARE_STEP);

  // fail_local waits for this task's job, not for another's.
  {
    HeldJob job(*bridge_, OTHER_TASK);
    EXPECT_TRUE(call("fail_local", Json::array({TASK, PREPARE_STEP}))["ok"].get<bool>());
  }
  // Lets the other task's job finish before the next one is held on the same bridge.
  bridge_->wait_for_jobs();
  {
    HeldJob job(*bridge_, TASK);
    before = service_.seen().size();
    expect_failure(call("fail_local", Json::array({TASK, PREPARE_STEP})), "CLIENT_ERROR", "请等待本地操作结束");
    // The running job is checked before anything else is asked: not even the task is read.
    EXPECT_EQ(service_.seen().size(), before);
  }
}

TEST_F(TaskTest, DeletedTasksAndUnknownSteps) {
  Json deleted = task_record();
  deleted["deleted"] = true;
  service_.ok(std::string("GET /v1/tasks/") + TASK, deleted);
  for (const char* command : {"start_step", "reserve", "fail_local"}) {
    // The step is a valid child of this task, so the deletion mark alone causes the refusal.
    expect_failure(call(command, Json::array({TASK, SPEECH_STEP})), "CLIENT_ERROR", "任务已删除");
  }
  expect_failure(call("save_result", Json::array({TASK})), "CLIENT_ERROR", "成片尚未就绪");
  // Restores the live record; otherwise the deletion answer would come before the look-up of the
  // step.
  service_.ok(std::string("GET /v1/tasks/") + TASK, task_record());
  // OTHER_TASK is a well-formed id, so it passes the format check and fails because no child of
  // this task bears it.
  for (const char* command : {"start_step", "reserve", "fail_local"})
    expect_failure(call(command, Json::array({TASK, OTHER_TASK})), "CLIENT_ERROR", "子任务不存在");
}

// Wrong calls of every command of these areas: a failed envelope, nothing sent, nothing changed.
TEST_F(TaskTest, BadArgumentsChangeNothing) {
  // A real handle, so that the create_task rows fail for the argument they are meant to test and
  // not for an unknown video.
  const Json chosen = ok_data(choose(sample_video()));
  const auto before = service_.seen().size();
  // Two kinds of mistake are mixed: a wrong number of arguments gives the generic message, while a
  // right number with a malformed or non-text id gives the message about the id. For example,
  // start_step with TASK alone is generic, but with TASK and 1.5 it names the id.
  const struct {
    const char* command;
    Json args;
    const char* message;
  } cases[] = {
      {"qr_login", Json::array({1}), GENERIC},
      {"poll_login", Json::array({"x"}), GENERIC},
      {"send_sms", Json::array({"1", "2"}), GENERIC},
      {"send_sms", Json::array({"1", "2", "3", "4"}), GENERIC},
      {"sms_login", Json::array({"1"}), GENERIC},
      {"logout", Json::array({nullptr}), GENERIC},
      {"select_video", Json::array({"/tmp"}), GENERIC},
      {"create_task", Json::array({chosen["handle"]}), GENERIC},
      {"create_task", Json::array({chosen["handle"], TASK, "en", 1}), GENERIC},
      {"create_task", Json::array({chosen["handle"], 5, "en"}), "任务标识无效"},
      {"task", Json::array({TASK, TASK}), GENERIC},
      {"task", Json::array({"0f8fad5b-d9cb-469f-a165"}), "任务标识无效"},
      {"set_language", Json::array({TASK}), GENERIC},
      {"set_language", Json::array({Json::object(), "en"}), "任务标识无效"},
      {"start_step", Json::array({TASK}), GENERIC},
      {"start_step", Json::array({TASK, 1.5}), "任务标识无效"},
      {"reserve", Json::array({TASK, PREPARE_STEP, 3}), GENERIC},
      {"reserve", Json::array({"", PREPARE_STEP}), "任务标识无效"},
      {"fail_local", Json::array({TASK, Json::array()}), "任务标识无效"},
      {"save_result", Json::array(), GENERIC},
      {"save_result", Json::array({true}), "任务标识无效"},
      {"open_output", Json::array({"g" + std::string(TASK).substr(1)}), "任务标识无效"},
      {"delete_task", Json::array({TASK, 1}), GENERIC},
      {"delete_task", Json::array({nullptr}), "任务标识无效"},
  };
  for (const auto& c : cases) expect_failure(call(c.command, c.args), "CLIENT_ERROR", c.message);
  EXPECT_EQ(service_.seen().size(), before);
  EXPECT_EQ(bridge_->api()->token(), "token-a");
  // The one entry is the choice made at the start of this test, so the failed calls neither added
  // nor removed a path.
  EXPECT_EQ(bridge_->user().protected_paths(), std::vector<fs::path>{sample_video()});
  EXPECT_TRUE(window_.saves.empty());
  EXPECT_FALSE(fs::exists(home_.path() / "DubLoom_Media"));
  // Argument failures are written to the client log with their kind.
  EXPECT_NE(client_log().find(" send_sms ArgumentError\ntakes 3 to 3 arguments, got 2\n"), std::string::npos) << client_log();
}
