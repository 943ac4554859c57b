// dubloom-console end to end against a loopback business service and the real Secret Service.
#include "bridge/console_fixture.hpp"
#include "bridge/fake_service.hpp"
#include "common/digest.hpp"
#include "media/media_support.hpp"
#include "common/identifier.hpp"
#include "platform/process.hpp"
#include "support/local_cloud.hpp"
#include "support/testing.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <thread>

using dubloom::Json;
using dubloom::testing::FakeService;
using dubloom::testing::ScopedEnv;
using dubloom::testing::TempDir;
using dubloom::testing::ConsoleTest;

// Answers are looked up by the id as dumped JSON: the number 1 gives "1", the string d keeps its
// quotes, the array gives "[3]", and the line that is not JSON is answered under "null".
TEST_F(ConsoleTest, SignedInDashboardFromTheStoredToken) {
  vault("store", "stored-token");
  auto out = run({R"({"id": 1, "command": "bootstrap", "args": []})",
                  R"({"id": "d", "command": "dashboard", "args": ["3"]})",
                  R"({"id": [3], "command": "account_profile"})",
                  R"(not json)",
                  R"({"id": 5, "command": "nope", "args": []})"});
  EXPECT_EQ(out["1"]["data"]["authenticated"], true);
  EXPECT_EQ(dubloom::dump(out["\"d\""]),
            R"({"ok":true,"data":{"profile":{"user_id":42},"tasks":{"items":[],"total":0},"workflow":[],"languages":[]}})");
  EXPECT_EQ(out["[3]"]["data"]["user_id"], 42);
  EXPECT_EQ(dubloom::dump(out["null"]), R"({"ok":false,"code":"CLIENT_ERROR","message":"操作未完成，请刷新服务端状态后重试"})");
  EXPECT_EQ(out["5"]["ok"], false);
  const auto seen = service_.seen();
  // The dashboard makes four requests (profile, tasks, task steps, languages) and account_profile
  // makes one. Bootstrap reports the stored sign-in without asking the service, and the last two
  // lines never reach it.
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_EQ(seen[1].target, "/v1/tasks?page=3");
  EXPECT_EQ(seen[0].headers.at("Authorization"), "Bearer stored-token");
}

TEST_F(ConsoleTest, ReplyValidationMessages) {
  vault("store", "stored-token");
  const std::string url = service_.url() + "/v1/user/profile";
  // The rows go from unusable replies to well-formed refusals: a body that is not JSON, a JSON
  // array, an object without a code, an error code whose empty message is replaced by a default, a
  // code of OK that still fails because the status is 500, and a refusal passed on as it came.
  const struct {
    FakeService::Canned reply;
    const char* code;
    std::string message;
  } cases[] = {
      {{502, "<html><body>Bad gateway</body></html>", "text/html"}, "INVALID_RESPONSE",
       "接口返回 HTTP 502，响应不是 JSON：" + url + "。请检查服务地址及部署版本。"},
      {{200, "[1, 2]"}, "INVALID_RESPONSE", "接口响应格式不符合约定（HTTP 200）：" + url},
      {{200, R"({"data": {}})"}, "INVALID_RESPONSE", "接口响应格式不符合约定（HTTP 200）：" + url},
      {{200, R"({"code": "QUOTA", "message": ""})"}, "QUOTA", "服务暂不可用"},
      {{500, R"({"code": "OK", "message": "内部错误"})"}, "OK", "内部错误"},
      {{403, R"({"code": "FORBIDDEN", "message": "无权访问"})"}, "FORBIDDEN", "无权访问"},
  };
  for (const auto& c : cases) {
    // Setting the same route again replaces the previous reply, and each run starts a new console,
    // so no row depends on the one before.
    service_.reply("GET /v1/user/profile", c.reply);
    auto out = run({R"({"id": 1, "command": "bootstrap"})", R"({"id": 2, "command": "account_profile"})"});
    EXPECT_EQ(out["2"]["ok"], false);
    EXPECT_EQ(out["2"]["code"], c.code);
    EXPECT_EQ(out["2"]["message"], c.message);
  }
  // A success without a data field is still a success, and its data becomes null.
  service_.reply("GET /v1/user/profile", {200, R"({"code": "OK"})"});
  auto out = run({R"({"id": 1, "command": "bootstrap"})", R"({"id": 2, "command": "account_profile"})"});
  EXPECT_EQ(dubloom::dump(out["2"]), R"({"ok":true,"data":null})");
  for (const auto& request : service_.seen()) EXPECT_EQ(request.headers.at("Accept"), "application/json");
}

TEST_F(ConsoleTest, RefusedConnectionNamesTheUrl) {
  std::string closed_url;
  {
    // The service takes a free port and gives it up at the end of this scope. That leaves a URL
    // with no listener, so the connection is refused at once instead of timing out.
    FakeService gone;
    closed_url = gone.url();
  }
  ScopedEnv api("DUBLOOM_API_URL", closed_url);
  // The vault account is derived from the service URL, so changing the URL means no stored token
  // is found.
  auto out = run({R"({"id": 1, "command": "account_profile"})"});
  EXPECT_EQ(out["1"]["code"], "UNAUTHORIZED");  // no token: nothing is sent
  // The fixture's account() hashes the URL of the running service, so the account for the closed
  // URL is worked out here. The user-centre half stays the same.
  const std::string account = dubloom::sha256_hex(closed_url + "\n" + service_.url() + "/auth");
  const std::string store = "printf %s t | secret-tool store --label=DubLoom service com.zq.DubLoom.login username " + account;
  ASSERT_EQ(std::system(store.c_str()), 0);
  out = run({R"({"id": 1, "command": "bootstrap"})", R"({"id": 2, "command": "account_profile"})"});
  EXPECT_EQ(dubloom::dump(out["2"]), R"({"ok":false,"code":"NETWORK_ERROR","message":"业务服务连接失败：)" + closed_url +
                                         R"(/v1/user/profile。请检查服务是否启动。"})");
  // TearDown clears only the fixture's own account. This entry would otherwise stay in the real
  // Secret Service after the test.
  std::system(("secret-tool clear service com.zq.DubLoom.login username " + account).c_str());
}

TEST_F(ConsoleTest, ExpiredSignInIsForgotten) {
  vault("store", "old-token");
  service_.reply("GET /v1/user/profile", {200, R"({"code": "UNAUTHORIZED", "message": "登录已过期"})"});
  // Four commands in one process show the order of events: bootstrap trusts the stored token, the
  // first dashboard learns from the service that it expired, the second is refused locally with a
  // different message, and the last bootstrap finds no sign-in.
  auto out = run({R"({"id": 1, "command": "bootstrap"})", R"({"id": 2, "command": "dashboard"})",
                  R"({"id": 3, "command": "dashboard"})", R"({"id": 4, "command": "bootstrap"})"});
  EXPECT_EQ(out["1"]["data"]["authenticated"], true);
  EXPECT_EQ(dubloom::dump(out["2"]), R"({"ok":false,"code":"UNAUTHORIZED","message":"登录已过期"})");
  EXPECT_EQ(dubloom::dump(out["3"]), R"({"ok":false,"code":"UNAUTHORIZED","message":"请先登录"})");
  EXPECT_EQ(out["4"]["data"]["authenticated"], false);
  EXPECT_EQ(vault("lookup"), "");
  // One request in all: the first dashboard stops at the refused profile, and nothing is sent once
  // the token is dropped.
  EXPECT_EQ(service_.seen().size(), 1u);
}

TEST_F(ConsoleTest, ConcurrentModeAnswersEveryLineWithItsId) {
  std::vector<std::string> lines;
  // Ids 0, 3, 6 and 9 send "task" with a malformed identifier, and the other eight send bootstrap.
  // The two kinds of answer differ, so an envelope returned under the wrong id can be noticed.
  for (int i = 0; i < 12; ++i)
    lines.push_back(R"({"id": )" + std::to_string(i) + R"(, "command": ")" + (i % 3 ? "bootstrap" : "task") +
                    R"(", "args": )" + (i % 3 ? "[]" : R"(["x"])") + "}");
  // The empty options replace the default --serial, so the lines may be handled in parallel.
  auto out = run(lines, "");
  ASSERT_EQ(out.size(), 12u);
  for (int i = 0; i < 12; ++i) {
    const Json& envelope = out[std::to_string(i)];
    if (i % 3) EXPECT_EQ(envelope["data"]["authenticated"], false);
    else EXPECT_EQ(envelope["message"], "任务标识无效");
  }
}

namespace {

// The console as a script drives it: one request line, then its answer line, in turn.
class Session {
 public:
  // Starts the console with a pipe for its input. Its error output is not piped because send()
  // reads only standard output, and a pipe nobody empties could fill up and block the process.
  explicit Session(const std::vector<std::string>& options) {
    dubloom::platform::ProcessSpec spec;
    spec.argv = {(dubloom::testing::binary_dir() / "bin" / "dubloom-console").string()};
    spec.argv.insert(spec.argv.end(), options.begin(), options.end());
    spec.pipe_stdin = true;
    spec.pipe_stderr = false;
    process_ = dubloom::platform::start_process(spec);
  }
  // Ends the process even when a failed ASSERT leaves the test early. After an explicit finish()
  // this does nothing more.
  ~Session() { finish(); }

  // Sends one request and waits for its answer, so only one is ever outstanding. It returns a null
  // Json if the console closes its output first, and it must not be called after finish(), which
  // releases the process.
  Json send(const std::string& command, const Json& args = Json::array()) {
    Json request;
    request["id"] = ++id_;
    request["command"] = command;
    request["args"] = args;
    const std::string line = dubloom::dump(request) + "\n";
    EXPECT_TRUE(process_->write_stdin(line.data(), line.size()));
    // An answer may arrive in several pieces, so chunks are collected until a line feed shows up.
    // Bytes after it stay in the buffer for the next call.
    while (buffer_.find('\n') == std::string::npos) {
      char chunk[4096];
      const auto n = process_->read_stdout(chunk, sizeof chunk);
      if (n == 0) return nullptr;
      buffer_.append(chunk, n);
    }
    const auto end = buffer_.find('\n');
    const Json answer = Json::parse(buffer_.substr(0, end));
    buffer_.erase(0, end + 1);
    // With one request outstanding, the next line can only belong to it. Ids count up from 1.
    EXPECT_EQ(answer["id"], id_);
    return answer["envelope"];
  }

  // Closes the input first, since the console would otherwise keep waiting for lines and wait()
  // might not return. The status is kept, so a second call returns the same value.
  int finish() {
    if (!process_) return status_;
    process_->close_stdin();
    status_ = process_->wait();
    process_.reset();
    return status_;
  }

 private:
  std::unique_ptr<dubloom::platform::Process> process_;
  std::string buffer_;
  int id_ = 0;
  // Stays -1 until finish() has collected the real exit status.
  int status_ = -1;
};

const char* const TASK_ID = "0f8fad5b-d9cb-469f-a165-70867728950e";
// Appears both as client_run_id in the canned task and as the name of the local video file; the
// two must match for the result to be found.
const char* const RUN_ID = "44444444-4444-4444-4444-444444444444";

}  // namespace

// A user's whole day through the console: QR sign-in, a video chosen and turned into a task,
// its status, the finished video saved elsewhere, the task deleted; after a restart still
// signed in; then signed out.
TEST_F(ConsoleTest, SignInCreateSaveDeleteAndStaySignedIn) {
  const auto video = home_ / "Videos" / "clip.mp4";
  std::filesystem::create_directories(video.parent_path());
  dubloom::testing::ffmpeg({"-f", "lavfi", "-i", "testsrc=size=160x90:rate=10:duration=1", "-f", "lavfi", "-i",
                            "sine=duration=1", "-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest",
                            video.string()});
  // Both sign-in replies are set before the console starts, so the very first poll already
  // receives a token and never reports waiting.
  service_.auth_ok("/ucenter/login/wx/code", Json{{"code", "qr-9"}, {"qrcode", "https://qr.example/9"}});
  service_.auth_ok("/ucenter/login/wx/code/auth", Json{{"token", "console-token"}});
  service_.ok("POST /v1/tasks", Json{{"task_id", TASK_ID}, {"title", "clip.mp4"}});
  // The composition step carries a result with the run id, which is what links the task on the
  // service to a video on this machine.
  Json task = Json::parse(R"({"title": "clip.mp4", "children": [
      {"child_id": "11111111-1111-1111-1111-111111111111", "endpoint": "audio-prepare", "executor": "client"},
      {"child_id": "33333333-3333-3333-3333-333333333333", "endpoint": "composition", "executor": "client",
       "task_status": 2, "result": {"client_run_id": "44444444-4444-4444-4444-444444444444"}}]})");
  service_.ok(std::string("GET /v1/tasks/") + TASK_ID, task);
  service_.ok(std::string("GET /v1/tasks/") + TASK_ID + "/video-info", Json{{"width", 160}});
  service_.ok(std::string("DELETE /v1/tasks/") + TASK_ID, nullptr);
  // The chosen name has no extension on purpose: the file checked later is the same name with
  // ".mp4" added.
  const auto saved = home_ / "Final" / "成片";
  std::filesystem::create_directories(saved.parent_path());
  // The task's folder lies under the first 24 hex digits of the SHA-256 of the user id "42", taken
  // from the canned profile.
  const auto workspace = home_ / "DubLoom_Media" / dubloom::sha256_hex("42").substr(0, 24) / TASK_ID;
  {
    // The two options supply the paths that select_video and save_result use, so no one has to
    // pick a file.
    Session console({"--open-file", video.string(), "--save-file", saved.string()});
    EXPECT_EQ(console.send("bootstrap")["data"]["authenticated"], false);
    EXPECT_EQ(dubloom::dump(console.send("qr_login")), R"({"ok":true,"data":{"url":"https://qr.example/9"}})");
    EXPECT_EQ(dubloom::dump(console.send("poll_login")), R"({"ok":true,"data":{"waiting":false,"profile":{"user_id":42}}})");
    // Checked while the console is still running: the token has to be stored at sign-in, not at
    // exit.
    EXPECT_EQ(vault("lookup"), "console-token");
    const Json chosen = console.send("select_video")["data"];
    EXPECT_EQ(chosen["title"], "clip.mp4");
    // The video is passed on by the handle from select_video. The request body checked next holds
    // only the title and the language, with no local path.
    EXPECT_EQ(console.send("create_task", Json::array({chosen["handle"], TASK_ID, "ja"}))["data"]["title"], "clip.mp4");
    EXPECT_EQ(service_.last("POST", "/v1/tasks")->body, R"({"title":"clip.mp4","target_language":"ja"})");

    std::filesystem::create_directories(workspace);
    // Puts a finished video where the composition step would leave it, so the save can be tested
    // without dubbing anything. The next status must then report a local result.
    dubloom::testing::write_file(workspace / (std::string(RUN_ID) + ".mp4"), "the dubbed video");
    const Json status = console.send("task", Json::array({TASK_ID}))["data"];
    EXPECT_EQ(status["local_result"], true);
    EXPECT_EQ(status["info"], Json::parse(R"({"width": 160})"));
    EXPECT_EQ(dubloom::dump(console.send("save_result", Json::array({TASK_ID}))), R"({"ok":true,"data":{"accepted":true}})");
    Json job;
    // save_result only says that the job was accepted, so the status is polled until it ends, with
    // at most 200 pauses of 20 ms, about 4 seconds. A job without a "running" field counts as
    // still running.
    for (int i = 0; i < 200; ++i) {
      job = console.send("task", Json::array({TASK_ID}))["data"]["job"];
      if (job.value("running", true) == false) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(job["message"], "成片已另存为，原位置的成片已删除");
    EXPECT_EQ(dubloom::testing::read_file(home_ / "Final" / "成片.mp4"), "the dubbed video");
    EXPECT_EQ(console.send("delete_task", Json::array({TASK_ID}))["ok"], true);
    // Deleting the task removes its working folder, but the copy saved elsewhere and the user's
    // source video must both survive.
    EXPECT_FALSE(std::filesystem::exists(workspace));
    EXPECT_EQ(dubloom::testing::read_file(home_ / "Final" / "成片.mp4"), "the dubbed video");
    EXPECT_TRUE(std::filesystem::exists(video));
    EXPECT_EQ(console.finish(), 0);
  }
  {
    // A new process without options: it can know the sign-in only from what the first one stored.
    Session console({});
    EXPECT_EQ(console.send("bootstrap")["data"]["authenticated"], true);
    EXPECT_EQ(console.send("dashboard")["ok"], true);
    EXPECT_EQ(service_.last("GET", "/v1/languages")->headers.at("Authorization"), "Bearer console-token");
    EXPECT_EQ(dubloom::dump(console.send("logout")), R"({"ok":true,"data":null})");
    EXPECT_EQ(console.send("bootstrap")["data"]["authenticated"], false);
  }
  // Signing out must also remove the stored token, or the next start would be signed in again.
  EXPECT_EQ(vault("lookup"), "");
}

// The same commands against the local cloud stand-in: its QR sign-in, a task created, read,
// given a language and deleted, the sign-in kept over a restart of the console, and sign-out.
TEST(ConsoleCloudTest, SignInTaskAndDeletionAgainstTheLocalCloud) {
  // Declared first so that the directory outlives the environment override and the cloud that use
  // it.
  TempDir dir;
  ScopedEnv home("HOME", dir.path().string());
  dubloom::testing::LocalCloud cloud(dir / "cloud", {"--qr-delay", "-1"});
  auto env = cloud.client_environment();
  const auto video = dir / "clip.mp4";
  dubloom::testing::ffmpeg({"-f", "lavfi", "-i", "testsrc=size=160x90:rate=10:duration=2", "-f", "lavfi", "-i",
                            "sine=duration=2", "-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest",
                            video.string()});
  // The client side chooses the task's identifier and hands it to create_task; later commands
  // refer to the task by the same value.
  const std::string task = dubloom::fresh_identifier();
  {
    Session console({"--open-file", video.string()});
    EXPECT_EQ(console.send("bootstrap")["data"]["authenticated"], false);
    EXPECT_EQ(console.send("qr_login")["data"]["url"].get<std::string>().rfind("https://", 0), 0u);
    EXPECT_EQ(console.send("poll_login")["data"]["waiting"], true);
    // The poll before this line must still be waiting. Posting the scan through the admin route
    // decides when the sign-in completes, so the test does not depend on timing.
    cloud.admin("POST", "/admin/qr/scan", Json::object());
    const Json signed_in = console.send("poll_login");
    // All later steps need the sign-in, so the test stops here on failure and prints the envelope.
    // The session's destructor still ends the console.
    ASSERT_EQ(signed_in["data"]["waiting"], false) << signed_in;
    const Json chosen = console.send("select_video")["data"];
    const Json created = console.send("create_task", Json::array({chosen["handle"], task, "en"}));
    ASSERT_EQ(created["ok"], true) << created;
    const Json status = console.send("task", Json::array({task}));
    ASSERT_EQ(status["ok"], true) << status;
    EXPECT_EQ(status["data"]["task"]["title"], "clip.mp4");
    EXPECT_EQ(status["data"]["local_result"], false);
    // create_task switched automation on; its loop has not acted yet.
    EXPECT_EQ(status["data"]["automation"]["enabled"], true);
    EXPECT_EQ(status["data"]["automation"]["running"], true);
    // The task was created with "en", so reading back "ja" shows that the change reached the
    // cloud.
    EXPECT_EQ(console.send("set_language", Json::array({task, "ja"}))["ok"], true);
    EXPECT_EQ(console.send("task", Json::array({task}))["data"]["task"]["target_language"], "ja");
    // The composition is not finished: nothing to save.
    EXPECT_EQ(console.send("save_result", Json::array({task}))["message"], "成片尚未就绪");
    const Json deleted = console.send("delete_task", Json::array({task}));
    EXPECT_EQ(deleted["ok"], true) << deleted;
    EXPECT_TRUE(std::filesystem::exists(video));
    EXPECT_EQ(console.finish(), 0);
  }
  {
    Session console({});
    EXPECT_EQ(console.send("bootstrap")["data"]["authenticated"], true);
    EXPECT_EQ(console.send("dashboard")["ok"], true);
    EXPECT_EQ(console.send("logout")["ok"], true);
    // The same command succeeded two lines earlier, so the refusal comes from the sign-out alone.
    EXPECT_EQ(console.send("dashboard")["code"], "UNAUTHORIZED");
  }
}
