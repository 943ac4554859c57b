// The Windows client's artifact transfers under Wine against the cloud stand-in and its object
// storage running here: `dubloom-tool.exe transfer upload` writes a file into the bucket with
// the temporary grant (COS signatures and Content-MD5 from CNG, WinHTTP through a loopback
// CONNECT proxy that takes the bucket's production name to the stand-in), `transfer download`
// fetches a signed link, checks its SHA-256 and publishes it with its cache sidecar. The sign-in
// the tool uses is the one dubloom-console.exe stored in Credential Manager. Built by the Linux
// build and run by the Windows build's tests (DUBLOOM_TOOL_EXE, DUBLOOM_CONSOLE_EXE,
// DUBLOOM_CHILD_EXE, DUBLOOM_WINE_RUN, DUBLOOM_WINE_PREFIX).
//
// No Windows FFmpeg exists here: the tool runs from a temporary application root whose
// exec/win/ffprobe.exe is the test child, which answers the upload's probe of any file with a
// fixed description.
#include "api/api.hpp"
#include "common/digest.hpp"
#include "common/identifier.hpp"
#include "common/json.hpp"
#include "common/text.hpp"
#include "platform/environment.hpp"
#include "platform/process.hpp"
#include "support/connect_proxy.hpp"
#include "support/console_process.hpp"
#include "support/local_cloud.hpp"
#include "support/testing.hpp"
#include "support/wine.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>

namespace {

using dubloom::testing::setting;
using dubloom::testing::windows_path;

using dubloom::Json;
using dubloom::utf8_path;
using dubloom::testing::read_file;
using dubloom::testing::write_file;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// `size` bytes that vary (so that a changed byte anywhere shows in the digest), written to a
// new file.
std::string make_file(const fs::path& path, std::size_t size) {
  std::string bytes(size, '\0');
  std::uint32_t state = 2463534242u ^ static_cast<std::uint32_t>(size);
  for (char& byte : bytes) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    byte = static_cast<char>(state);
  }
  fs::create_directories(path.parent_path());
  write_file(path, bytes);
  return bytes;
}

struct ToolRun {
  int status;
  Json out;  // the tool's one line of JSON
  std::string err;
};

// The tool's sidecar text for a file: {"key", "sha256", "size"} on one line.
std::string sidecar_text(const std::string& key, const std::string& bytes) {
  return dubloom::dump(Json{{"key", key}, {"sha256", dubloom::sha256_hex(bytes)}, {"size", bytes.size()}},
                       dubloom::JsonStyle::spaced, true);
}

bool present(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

// One stand-in, one account signed in by the Windows console, one task whose audio
// preparation is in progress; the tests upload to and download from its step.
class WindowsTransfer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    shared_ = new Shared;
    Shared& s = *shared_;
    s.cloud = std::make_unique<dubloom::testing::LocalCloud>(s.dir / "cloud", std::vector<std::string>{"--qr-delay", "-1"});
    s.env = s.cloud->client_environment();

    // The service on its loopback address and each production name of the stand-in
    // ("name:443:127.0.0.1:port, …") through the proxy the Windows programs are given.
    std::map<std::string, int> targets;
    const std::string api = s.cloud->api_url();
    targets[api.substr(api.find("//") + 2)] = std::stoi(api.substr(api.rfind(':') + 1));
    const std::string connect_to = s.cloud->ready()["connect_to"].get<std::string>();
    for (std::size_t at = 0; at < connect_to.size();) {
      std::size_t end = connect_to.find(',', at);
      if (end == std::string::npos) end = connect_to.size();
      std::string entry = connect_to.substr(at, end - at);
      entry.erase(0, entry.find_first_not_of(' '));
      const auto first = entry.find(':'), second = entry.find(':', first + 1);
      targets[entry.substr(0, second)] = std::stoi(entry.substr(entry.rfind(':') + 1));
      at = end + 1;
    }
    s.proxy = std::make_unique<dubloom::testing::ConnectProxy>(targets);
    // Named by "localhost": Wine's WinHTTP never sends a request to 127.0.0.1 through a proxy
    // that is itself named 127.0.0.1 (it waits until the time-out).
    s.env.push_back(std::make_unique<dubloom::testing::ScopedEnv>("DUBLOOM_PROXY", "localhost:" + std::to_string(s.proxy->port())));

    // The tool installed under a Chinese name: the page marks the application root, the test
    // child stands in for ffprobe.exe.
    const fs::path root = s.dir / "应用 目录";
    fs::create_directories(root / "frontend" / "desktop");
    fs::create_directories(root / "exec" / "win");
    fs::copy_file(fs::path(setting("DUBLOOM_SOURCE_DIR")) / "frontend" / "desktop" / "index.html",
                  root / "frontend" / "desktop" / "index.html");
    fs::copy_file(setting("DUBLOOM_CHILD_EXE"), root / "exec" / "win" / "ffprobe.exe");
    fs::copy_file(setting("DUBLOOM_TOOL_EXE"), root / "dubloom-tool.exe");
    s.tool = root / "dubloom-tool.exe";

    sign_in_with_the_console();

    // The task, made by the same account from here.
    s.api = std::make_unique<dubloom::api::API>(s.cloud->token());
    s.task = dubloom::fresh_identifier();
    const Json body = {{"title", "演示 视频.mp4"}, {"target_language", "en"}};
    const Json created = s.api->call("POST", "/v1/tasks", s.task, "", &body);
    Json prepare;
    for (const auto& step : created["children"])
      if (step["endpoint"] == "audio-prepare") prepare = step;
    const Json started = s.api->start(s.task, prepare);
    s.step = started["child_id"].get<std::string>();
    s.run = started["result"]["client_run_id"].get<std::string>();
  }
  static void TearDownTestSuite() {
    if (shared_->console) {
      try {
        console("logout");  // the prefix keeps no token of this stand-in
      } catch (const std::exception& error) {
        ADD_FAILURE() << error.what();
      }
    }
    delete shared_;
    shared_ = nullptr;
  }
  void TearDown() override { shared_->cloud->admin("DELETE", "/admin/faults"); }

  // QR sign-in in dubloom-console.exe, which keeps the token in Credential Manager. The console
  // stays open until the suite ends: with one Windows program running, the prefix's Wine
  // server stays up and each run of the tool starts in well under a second (alone, each start
  // brought the server and its services up again).
  static void sign_in_with_the_console() {
    shared_->console = std::make_unique<dubloom::testing::ConsoleProcess>(
        setting("DUBLOOM_WINE_RUN"), std::vector<std::string>{setting("DUBLOOM_WINE_PREFIX"), setting("DUBLOOM_CONSOLE_EXE")});
    console("bootstrap");
    console("qr_login");
    shared_->cloud->admin("POST", "/admin/qr/scan", Json::object());
    if (console("poll_login")["waiting"] != false) throw std::runtime_error("the console did not sign in");
  }
  // One command of the console; its data, or std::runtime_error when it fails.
  static Json console(const std::string& command) {
    static int id = 0;
    shared_->console->send(dubloom::dump(Json{{"id", ++id}, {"command", command}, {"args", Json::array()}}));
    const auto line = shared_->console->next_line(60s);
    if (!line) {
      std::string seen;
      for (const auto& request : shared_->proxy->requests()) seen += "\n  " + request;
      throw std::runtime_error(command + " did not answer; the proxy saw:" + seen + "\nthe stand-in's log:\n" +
                               shared_->cloud->log());
    }
    const Json envelope = dubloom::parse(*line)["envelope"];
    if (envelope["ok"] != true) throw std::runtime_error(command + ": " + envelope.dump());
    return envelope["data"];
  }

  // One run of the Windows tool's transfer subsystem.
  static ToolRun tool(std::vector<std::string> args) {
    dubloom::platform::ProcessSpec spec;
    spec.argv = {setting("DUBLOOM_WINE_RUN"), setting("DUBLOOM_WINE_PREFIX"), shared_->tool.string(), "transfer"};
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    const auto done = dubloom::platform::run_captured(spec, 120s);
    Json out;
    try {
      out = dubloom::parse(done.out);
    } catch (const std::exception&) {
      out = done.out;
    }
    return {done.status, out, done.err};
  }
  static ToolRun upload(const std::string& artifact, const fs::path& file) {
    return tool({"upload", shared_->task, shared_->step, artifact, windows_path(file), shared_->run});
  }
  static ToolRun download(const std::string& key, const fs::path& target) {
    return tool({"download", shared_->task, shared_->step, key, windows_path(target)});
  }

  // The stored object behind a key.
  static fs::path object_file(const std::string& key) {
    for (const auto& bucket : fs::directory_iterator(shared_->dir / "cloud" / "objects")) {
      if (present(bucket.path() / key)) return bucket.path() / key;
    }
    return {};
  }

  // An object the cloud holds for the step, stored by this side as the step's artifact.
  static std::string stored_object(const std::string& artifact, const std::string& bytes) {
    Shared& s = *shared_;
    const Json ask = {{"artifact", artifact}, {"upload_id", s.run}};
    const Json grant = s.api->child_call(s.task, s.step, "upload-credentials", &ask);
    const fs::path file = s.dir / "cloud" / "objects" / grant["bucket"].get<std::string>() / grant["key"].get<std::string>();
    fs::create_directories(file.parent_path());
    write_file(file, bytes);
    const Json done = {{"artifact", artifact}, {"upload_id", grant["upload_id"]}, {"media_info", {{"duration", 1.0}}}};
    s.api->child_call(s.task, s.step, "upload-complete", &done);
    return grant["key"].get<std::string>();
  }

  // The object-store requests for a key so far: "operation" or "operation part" with its status.
  static std::vector<std::string> object_requests(const std::string& key) {
    std::vector<std::string> seen;
    const Json requests = shared_->cloud->admin("GET", "/admin/requests");
    for (const auto& request : requests["objects"]) {
      if (request["key"] != key) continue;
      std::string line = request["operation"].get<std::string>();
      if (request["part_number"].is_number() && request["part_number"] != 0) line += " " + request["part_number"].dump();
      seen.push_back(line + " " + request["status"].dump());
    }
    return seen;
  }

  // A folder with Chinese names and spaces for the files the Windows tool reads and writes.
  static fs::path folder() { return shared_->dir / "任务 文件夹" / "配音 素材"; }

  struct Shared {
    dubloom::testing::TempDir dir;
    std::unique_ptr<dubloom::testing::LocalCloud> cloud;
    std::vector<std::unique_ptr<dubloom::testing::ScopedEnv>> env;
    std::unique_ptr<dubloom::testing::ConnectProxy> proxy;
    std::unique_ptr<dubloom::testing::ConsoleProcess> console;  // ends before the stand-in
    std::unique_ptr<dubloom::api::API> api;
    fs::path tool;
    std::string task, step, run;
  };
  static Shared* shared_;
};

WindowsTransfer::Shared* WindowsTransfer::shared_ = nullptr;

// One PUT Object up to 8 MiB, a multipart upload of two parts one byte beyond: the bucket holds
// the same bytes (the stand-in refuses a body whose Content-MD5 does not match, and a request
// whose signature does not), the service holds the key, and the sidecar beside the file
// records it.
TEST_F(WindowsTransfer, UploadsArriveWholeInTheBucket) {
  struct Case {
    const char* artifact;
    const char* result_key;
    const char* name;
    std::size_t size;
    std::vector<std::string> requests;
  };
  const Case cases[] = {
      {"source_audio", "audio_key", "源 音轨.wav", 300000, {"PutObject 200"}},
      {"silent_video", "silent_video_key", "无声 画面.mp4", 8388608 + 1,
       {"InitiateMultipartUpload 200", "UploadPart 1 200", "UploadPart 2 200", "CompleteMultipartUpload 200"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.artifact);
    const fs::path file = folder() / utf8_path(c.name);
    const std::string bytes = make_file(file, c.size);
    const ToolRun run = upload(c.artifact, file);
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    const std::string key = run.out["result"].value(c.result_key, "");
    ASSERT_FALSE(key.empty()) << run.out;
    const fs::path object = object_file(key);
    ASSERT_FALSE(object.empty()) << key;
    EXPECT_EQ(object_requests(key), c.requests);
    EXPECT_TRUE(read_file(object) == bytes) << "the stored object differs from the file";
    const Json files = shared_->api->artifacts(shared_->task, shared_->step)["files"];
    const auto entry = std::find_if(files.begin(), files.end(), [&](const Json& f) { return f["key"] == key; });
    ASSERT_NE(entry, files.end());
    EXPECT_EQ((*entry)["sha256"], dubloom::sha256_hex(bytes));
    EXPECT_EQ(read_file(file.string() + ".cache.json"), sidecar_text(key, bytes));
  }
}

// A refusal of the storage service reaches the user translated, and the service is told
// nothing of the upload.
TEST_F(WindowsTransfer, ARefusedUploadIsReportedAndNotConfirmed) {
  const fs::path file = folder() / utf8_path("样本 0.wav");
  make_file(file, 20000);
  shared_->cloud->admin("POST", "/admin/faults", {{"kind", "object-put"}, {"status", 403}, {"code", "AccessDenied"}});
  const ToolRun run = upload("language_sample_0", file);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out["code"], "COS_UPLOAD_FAILED") << run.out;
  EXPECT_EQ(run.out["message"], "腾讯云上传失败（HTTP 403，AccessDenied），请检查上传权限或重试") << run.out;
  const Json result = shared_->api->task(shared_->task)["children"][0]["result"];
  EXPECT_FALSE(result.contains("language_sample_0_key") && !result["language_sample_0_key"].is_null()) << result;
  EXPECT_FALSE(present(file.string() + ".cache.json"));
}

// A download lands whole under its name with its sidecar and no staging file; the next one is
// answered from the disk.
TEST_F(WindowsTransfer, DownloadsLandWholeAndRepeatFromTheDisk) {
  std::string bytes(3 * 1048576 + 17, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 7919) >> 5);
  const std::string key = stored_object("language_sample_1", bytes);
  const fs::path target = folder() / utf8_path("下载 样本 1.wav");

  const ToolRun first = download(key, target);
  ASSERT_EQ(first.status, 0) << first.out << first.err;
  EXPECT_EQ(first.out["path"], windows_path(target));
  EXPECT_TRUE(read_file(target) == bytes) << "the downloaded file differs from the object";
  EXPECT_EQ(read_file(target.string() + ".cache.json"), sidecar_text(key, bytes));
  EXPECT_FALSE(present(target.string() + ".part"));

  EXPECT_EQ(object_requests(key), std::vector<std::string>{"GetObject 200"});

  const ToolRun again = download(key, target);
  EXPECT_EQ(again.status, 0) << again.out << again.err;
  EXPECT_TRUE(read_file(target) == bytes);
  EXPECT_EQ(object_requests(key), std::vector<std::string>{"GetObject 200"});
}

// A link refused as expired is fetched anew once, and the download goes on with the new one.
TEST_F(WindowsTransfer, AnExpiredLinkIsFetchedAnewOnce) {
  const std::string bytes(70000, 'x');
  const std::string key = stored_object("source_audio", bytes);
  shared_->cloud->admin("POST", "/admin/faults", {{"kind", "download-link"}, {"action", "expired"}});
  const fs::path target = folder() / utf8_path("重新 获取.wav");
  const ToolRun run = download(key, target);
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_TRUE(read_file(target) == bytes);
  std::vector<std::string> reads = object_requests(key);
  reads.erase(std::remove_if(reads.begin(), reads.end(), [](const std::string& seen) { return seen.rfind("Get", 0) != 0; }),
              reads.end());
  EXPECT_EQ(reads, (std::vector<std::string>{"GetObject 403", "GetObject 200"}));
}

// A download that does not bring the object's bytes is refused; the target name holds what it
// held before (nothing, or an earlier file) and no staging file or sidecar is left.
TEST_F(WindowsTransfer, AFaultyDownloadLeavesTheTargetAsItWas) {
  struct Case {
    const char* name;
    const char* artifact;
    bool corrupt;  // else the object store cuts the body short
    const char* earlier;  // the target's content before, or null
    const char* code;
    const char* message;
  };
  const Case cases[] = {
      {"the stored object changed", "language_sample_2", true, nullptr, "INVALID_AUDIO", "音频下载校验失败，请重试"},
      {"the body cut short", "silent_video", false, "earlier file", "NETWORK_ERROR",
       "下载中断，请重试；已生成配音不会重新计费"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string bytes(200000, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i % 251);
    const std::string key = stored_object(c.artifact, bytes);
    if (c.corrupt) {
      bytes[100000] ^= 1;
      write_file(object_file(key), bytes);
    } else {
      shared_->cloud->admin("POST", "/admin/faults",
                            {{"kind", "object-get"}, {"action", "cut"}, {"key", key}, {"cut_after", 65536}});
    }
    const fs::path target = folder() / utf8_path(std::string("坏的 ") + c.artifact + ".wav");
    if (c.earlier) write_file(target, c.earlier);

    const ToolRun run = download(key, target);
    EXPECT_EQ(run.status, 1) << run.out;
    EXPECT_EQ(run.out["code"], c.code) << run.out;
    EXPECT_EQ(run.out["message"], c.message) << run.out;
    if (c.earlier) {
      EXPECT_EQ(read_file(target), c.earlier);
    } else {
      EXPECT_FALSE(present(target));
    }
    EXPECT_FALSE(present(target.string() + ".part"));
    EXPECT_FALSE(present(target.string() + ".cache.json"));
  }
}

}  // namespace
