// Save-as of the finished video, its folder, and task deletion through the bridge.
#include "bridge/bridge_fixture.hpp"
#include "support/mount.hpp"

#include <chrono>
#include <thread>

using namespace dubloom::testing;
using dubloom::Json;
namespace fs = std::filesystem;

namespace {

// A move that fails leaves this text as the record's message, with the error beside it.
const char* const SAVING = "正在另存为，完成后删除原位置的成片";
const char* const SAVED = "成片已另存为，原位置的成片已删除";

// Each test begins signed in, with the service reporting the task as finished by RUN and that
// run's file lying in the workspace. Answers to the save dialog are queued in window_.saves, and
// the outcome is read from the files and from the bridge's job record.
class ResultTest : public BridgeFixture {
 protected:
  void SetUp() override {
    BridgeFixture::SetUp();
    sign_in();
    service_.ok(std::string("GET /v1/tasks/") + TASK, task_record(2, RUN));
    service_.ok(std::string("GET /v1/tasks/") + TASK + "/video-info", Json::object());
    service_.ok(std::string("DELETE /v1/tasks/") + TASK, Json{{"deleted", true}});
    fs::create_directories(workspace());
    // Plain text will do for a video, because the tests only compare content and size to see which
    // file ended up where.
    write_file(result(), "finished video");
  }

  fs::path result() const { return workspace() / (std::string(RUN) + ".mp4"); }

  // Queues the dialog's answer, calls the command and waits for the job, so files and job record
  // are final on return. The envelope only tells whether the job was accepted: a move that fails
  // later still gives an ok envelope, and its error has to be read from the job record.
  Json save_to(const fs::path& path) {
    window_.saves.push_back(path);
    const Json envelope = call("save_result", Json::array({TASK}));
    bridge_->wait_for_jobs();
    return envelope;
  }

  // A file manager stand-in on PATH that notes the folder it was asked to open.
  std::string opened() {
    const auto note = home_ / "opened.txt";
    // The program is started as a process of its own, so the note may come late: up to 200 waits
    // of 10 ms, about two seconds. A test that expects nothing to be opened spends all of that
    // time.
    for (int i = 0; i < 200 && !fs::exists(note); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const auto text = fs::exists(note) ? read_file(note) : std::string();
    // Removing the note makes the next call see only a newer opening.
    fs::remove(note);
    return text;
  }
  void install_file_manager() {
    // The script writes to a temporary name and renames it, so opened() can't read a note that is
    // only half written.
    write_script(home_ / "bin" / "xdg-open", "printf %s \"$1\" > " + (home_ / "opened.tmp").string() + " && mv " +
                                                 (home_ / "opened.tmp").string() + " " + (home_ / "opened.txt").string() + "\n");
    path_env_ = std::make_unique<ScopedEnv>("PATH", (home_ / "bin").string() + ":" + std::getenv("PATH"));
  }

  // Held by the fixture so that the changed PATH outlasts install_file_manager().
  std::unique_ptr<ScopedEnv> path_env_;
};

}  // namespace

TEST_F(ResultTest, SaveAsMovesTheResultAndRemembersWhere) {
  install_file_manager();
  // Before any save-as: no saved place, and the player opens the result in the workspace.
  EXPECT_EQ(ok_data(call("task", Json::array({TASK})))["saved_path"], nullptr);
  EXPECT_EQ(dubloom::dump(call("play_result", Json::array({TASK}))), R"({"ok":true,"data":null})");
  EXPECT_EQ(opened(), result().string());

  fs::create_directories(home_ / "Videos");
  // The chosen name has no extension, and .mp4 is added to it: "result" arrives as result.mp4.
  const Json accepted = save_to(home_ / "Videos" / "result");
  EXPECT_EQ(ok_data(accepted), Json::parse(R"({"accepted": true})"));
  EXPECT_EQ(window_.asked.back(), "save 另存为 a.b_译制.mp4 MP4 视频 (*.mp4)");
  // Comparing the dumped text also fixes the order of the keys. A record without a failure has no
  // "code" key.
  EXPECT_EQ(dubloom::dump(bridge_->jobs().record_json(TASK)),
            std::string(R"({"running":false,"message":")") + SAVED + R"(","progress":100,"error":null})");
  EXPECT_EQ(read_file(home_ / "Videos" / "result.mp4"), "finished video");
  EXPECT_FALSE(fs::exists(result()));
  EXPECT_TRUE(window_.notices().empty()) << "a save-as the user just chose is not announced";
  const Json status = ok_data(call("task", Json::array({TASK})));
  // The workspace file is gone by now, so a result at the saved place counts as local too.
  EXPECT_EQ(status["local_result"], true);
  EXPECT_EQ(status["saved_path"], (home_ / "Videos" / "result.mp4").string());
  ok_data(call("play_result", Json::array({TASK})));
  EXPECT_EQ(opened(), (home_ / "Videos" / "result.mp4").string());

  // A second save-as moves it on from the first place; the folder then is the second's.
  fs::create_directories(home_ / "Final");
  // An extension in capitals is accepted as it is; the file does not become result.MP4.mp4.
  ok_data(save_to(home_ / "Final" / "result.MP4"));
  EXPECT_EQ(read_file(home_ / "Final" / "result.MP4"), "finished video");
  EXPECT_FALSE(fs::exists(home_ / "Videos" / "result.mp4"));
  EXPECT_EQ(dubloom::dump(call("open_output", Json::array({TASK}))), R"({"ok":true,"data":null})");
  EXPECT_EQ(opened(), (home_ / "Final").string());
  // The user deleted the saved file: the workspace opens instead, and the status has no result.
  fs::remove(home_ / "Final" / "result.MP4");
  // With the saved file gone its folder is no longer opened, although that folder still exists.
  ok_data(call("open_output", Json::array({TASK})));
  EXPECT_EQ(opened(), workspace().string());
  EXPECT_EQ(ok_data(call("task", Json::array({TASK})))["local_result"], false);
  // Nothing left to play; and nothing before the composition is done.
  expect_failure(call("play_result", Json::array({TASK})), "CLIENT_ERROR", "本机成片不存在，可能已另存为或被移动");
  service_.ok(std::string("GET /v1/tasks/") + TASK, task_record(1, RUN));
  // The file is missing here as well, yet the answer is about readiness: the task's state is
  // checked before the file.
  expect_failure(call("play_result", Json::array({TASK})), "CLIENT_ERROR", "成片尚未就绪");
  EXPECT_EQ(opened(), "") << "the player was not started";
}

// These refusals come back from the call itself and start no job, unlike a move that fails once it
// is running. With nothing queued in window_.saves the dialog counts as cancelled.
TEST_F(ResultTest, SaveAsRefusals) {
  // Cancelled dialog.
  EXPECT_EQ(dubloom::dump(call("save_result", Json::array({TASK}))), R"({"ok":true,"data":{"cancelled":true}})");
  // Inside the workspace root: refused before any job.
  window_.saves.push_back(home_.path() / "DubLoom_Media" / "out.mov");
  // The path lies outside this task's own folder but under the shared media root, so the whole
  // root is barred. This can only be judged once the dialog has returned a path.
  expect_failure(call("save_result", Json::array({TASK})), "CLIENT_ERROR",
                 "请选择 DubLoom_Media 任务缓存目录以外的位置，以免文件随任务清理");
  EXPECT_EQ(bridge_->jobs().record_json(TASK), Json::object());
  // Not finished, or deleted.
  service_.ok(std::string("GET /v1/tasks/") + TASK, task_record(1, RUN));
  expect_failure(call("save_result", Json::array({TASK})), "CLIENT_ERROR", "成片尚未就绪");
  service_.ok(std::string("GET /v1/tasks/") + TASK, task_record(2, RUN));
  {
    // The job belongs to another task and still blocks the save-as; delete_task, in contrast, is
    // only held up by a job of its own task.
    HeldJob job(*bridge_, OTHER_TASK);
    expect_failure(call("save_result", Json::array({TASK})), "CLIENT_ERROR", "请等待本地文件处理完成");
  }
  bridge_->wait_for_jobs();
  // A result replaced by a link to a file of the same content.
  fs::rename(result(), home_ / "elsewhere.mp4");
  fs::create_symlink(home_ / "elsewhere.mp4", result());
  // Following the link would find a regular file with the right content, so the refusal depends on
  // looking at the link itself.
  expect_failure(call("save_result", Json::array({TASK})), "CLIENT_ERROR", "本机成片不存在，可能已另存为或被移动");
  fs::remove(result());
  expect_failure(call("save_result", Json::array({TASK})), "CLIENT_ERROR", "本机成片不存在，可能已另存为或被移动");
  EXPECT_TRUE(window_.asked.size() == 2u) << "the dialog opened only for the first two calls";
}

TEST_F(ResultTest, FailedMovesKeepTheSourceAndTellThePageInTheJobRecord) {
  write_file(home_ / "taken.mp4", "the user's own video");
  ok_data(save_to(home_ / "taken.mp4"));
  Json record = bridge_->jobs().record_json(TASK);
  // The message stays at the running text and progress is null; "error" and "code" carry the
  // failure.
  EXPECT_EQ(dubloom::dump(record), std::string(R"({"running":false,"message":")") + SAVING +
                                       R"(","progress":null,"error":"目标文件已存在，请选择其他名称，已有文件不会被覆盖","code":"CLIENT_ERROR"})");
  EXPECT_EQ(read_file(home_ / "taken.mp4"), "the user's own video");
  EXPECT_EQ(read_file(result()), "finished video");

  // The source of 256 KiB is 64 times the size of this 4096-byte mount, so it can't fit. As the
  // target is another file system, a plain rename can't do the move and the content has to be
  // copied.
  ScopedMount full(home_ / "full", 4096);
  if (full.mounted()) {
    write_file(result(), std::string(256 * 1024, 'v'));
    ok_data(save_to(home_ / "full" / "out.mp4"));
    EXPECT_EQ(bridge_->jobs().record_json(TASK)["error"], "另存为失败，原成片已保留，请检查磁盘空间和目录权限");
    // The part already written is removed from the target, and the source stays at full size
    // because it is only deleted after a complete copy.
    EXPECT_TRUE(fs::is_empty(home_ / "full"));
    EXPECT_EQ(fs::file_size(result()), 256u * 1024);
  }
  // A later save-as starts again from the source.
  fs::create_directories(home_ / "ok");
  ok_data(save_to(home_ / "ok" / "out.mp4"));
  EXPECT_EQ(bridge_->jobs().record_json(TASK)["message"], SAVED);
}

TEST_F(ResultTest, DeleteTaskRemovesOnlyTheWorkspace) {
  // A link to a folder of the user's, a finished job record, a leftover folder.
  fs::create_directories(home_ / "mine");
  write_file(home_ / "mine" / "keep.txt", "mine");
  fs::create_directory_symlink(home_ / "mine", workspace() / "mine");
  fs::create_directories(workspace() / "separating-x");
  write_file(workspace() / "separating-x" / "part.wav", "p");
  // Leaves a finished job record behind, so that the deletion can be seen to drop it.
  HeldJob(*bridge_, TASK).release();
  bridge_->wait_for_jobs();

  EXPECT_EQ(ok_data(call("delete_task", Json::array({TASK}))), Json::parse(R"({"deleted": true})"));
  EXPECT_EQ(service_.last("DELETE", std::string("/v1/tasks/") + TASK)->headers.at("X-Task-Id"), TASK);
  EXPECT_FALSE(fs::exists(workspace()));
  // Only the task's folder goes; its parent stays.
  EXPECT_TRUE(fs::is_directory(workspace().parent_path()));
  // The link inside the workspace was removed as a link and its target was not entered.
  EXPECT_EQ(read_file(home_ / "mine" / "keep.txt"), "mine");
  EXPECT_EQ(bridge_->jobs().record_json(TASK), Json::object());
  // No workspace at all: the cloud deletion alone.
  EXPECT_TRUE(call("delete_task", Json::array({TASK}))["ok"].get<bool>());
}

// The chosen source is protected by where it really lies, not by how its path is spelled.
TEST_F(ResultTest, DeleteTaskKeepsAChosenSourceMovedIntoTheWorkspace) {
  const auto source = home_ / "Videos" / "source.mp4";
  fs::create_directories(source.parent_path());
  fs::copy_file(sample_video(), source);
  window_.opens.push_back(source);
  ok_data(call("select_video"));
  // The user moves it into the workspace and links it back from where it was.
  fs::create_directories(workspace() / "old");
  fs::rename(source, workspace() / "old" / "source.mp4");
  // Frees the name Videos for the link. The path remembered from select_video then leads through
  // Videos into workspace()/old, so comparing it as text with the files in the workspace would
  // miss the match.
  fs::rename(source.parent_path(), home_ / "Videos-real");
  fs::create_directory_symlink(workspace() / "old", source.parent_path());
  EXPECT_TRUE(call("delete_task", Json::array({TASK}))["ok"].get<bool>());
  EXPECT_TRUE(fs::exists(workspace() / "old" / "source.mp4"));
  // Keeping the source doesn't stop the rest of the workspace from being cleared, and the call
  // still succeeds.
  EXPECT_FALSE(fs::exists(result()));
  EXPECT_EQ(bridge_->user().protected_paths(), std::vector<fs::path>{source});  // the handle's entry stays
}

TEST_F(ResultTest, DeleteTaskRefusalsComeBeforeTheCloud) {
  {
    HeldJob job(*bridge_, TASK);
    expect_failure(call("delete_task", Json::array({TASK})), "CLIENT_ERROR", "本地正在处理此任务，请等待结束后删除");
  }
  bridge_->wait_for_jobs();
  const auto elsewhere = home_ / "elsewhere";
  fs::rename(workspace(), elsewhere);
  // First the workspace itself is a link, then its parent is. In the second case the task folder
  // is a real directory, so checking only the last part of the path would not notice.
  fs::create_directory_symlink(elsewhere, workspace());
  expect_failure(call("delete_task", Json::array({TASK})), "LOCAL_CLEANUP_UNSAFE", "本地任务目录存在链接，已停止清理，请检查目录位置");
  // Removes the link, not the folder behind it, so the rename can put the real one back.
  fs::remove(workspace());
  fs::rename(elsewhere, workspace());
  const auto user = workspace().parent_path();
  fs::rename(user, home_ / "user-elsewhere");
  fs::create_directory_symlink(home_ / "user-elsewhere", user);
  expect_failure(call("delete_task", Json::array({TASK})), "LOCAL_CLEANUP_UNSAFE", "本地任务目录存在链接，已停止清理，请检查目录位置");
  EXPECT_FALSE(service_.last("DELETE", "/v1/tasks/" + std::string(TASK)));
  EXPECT_EQ(read_file(home_ / "user-elsewhere" / TASK / (std::string(RUN) + ".mp4")), "finished video");
  fs::remove(user);
  fs::rename(home_ / "user-elsewhere", user);
  // The cloud refuses: nothing local is removed.
  service_.reply(std::string("DELETE /v1/tasks/") + TASK, {200, R"({"code": "TASK_BUSY", "message": "任务处理中"})"});
  // The reply has HTTP status 200; the code in its body makes it a refusal. Local files are
  // removed only after the service has agreed.
  expect_failure(call("delete_task", Json::array({TASK})), "TASK_BUSY", "任务处理中");
  EXPECT_TRUE(fs::exists(result()));
  // Jobs of other tasks do not block it.
  service_.ok(std::string("DELETE /v1/tasks/") + TASK, nullptr);
  HeldJob other(*bridge_, OTHER_TASK);
  EXPECT_EQ(dubloom::dump(call("delete_task", Json::array({TASK}))), R"({"ok":true,"data":null})");
}

TEST_F(ResultTest, AFailedCleanUpNamesTheWorkspace) {
  // A mounted folder can't be removed, and once it is read-only neither can the file in it, so the
  // clean-up is bound to fail partway.
  ScopedMount held(workspace() / "held", 64 * 1024);
  if (!held.mounted()) GTEST_SKIP() << "no mounting here";
  write_file(workspace() / "held" / "open.bin", "x");
  ASSERT_TRUE(held.read_only());
  // The service has already deleted the task at this point, so this failure has its own code and
  // names the folder to look at.
  expect_failure(call("delete_task", Json::array({TASK})), "LOCAL_CLEANUP_FAILED",
                 "服务端任务已删除，但本地文件清理未完成。请关闭占用文件的程序后再次确认删除；也可检查目录：" +
                     workspace().string());
  EXPECT_FALSE(fs::exists(result()));  // removed before the failure
  EXPECT_NE(client_log().find(" delete_task clean-up FileSystemError\n"), std::string::npos) << client_log();
  ASSERT_EQ(::umount2((workspace() / "held").c_str(), MNT_DETACH), 0);
  // Deleting again is the way to finish: the call goes through the service once more and then
  // clears what was left.
  EXPECT_TRUE(call("delete_task", Json::array({TASK}))["ok"].get<bool>());
  EXPECT_FALSE(fs::exists(workspace()));
}
