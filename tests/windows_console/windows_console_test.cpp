// dubloom-console.exe under Wine against the cloud stand-in running here: sign-in by QR code
// over WinHTTP (the stand-in's test authority checked by the client), a video chosen and a
// task created in the cloud, the token kept in Windows Credential Manager and read back by the
// next start. Built by the Linux build and run by the Windows build's tests
// (DUBLOOM_CONSOLE_EXE, DUBLOOM_FFPROBE_STANDIN, DUBLOOM_WINE_RUN, DUBLOOM_WINE_PREFIX).
//
// No Windows FFmpeg exists here: the console runs from a temporary application root whose
// exec/win/ffprobe.exe is the test tool that answers the client's probe with what the real
// ffprobe printed for the same file (recorded here beside the video).
#include "common/identifier.hpp"
#include "common/json.hpp"
#include "media/media_support.hpp"
#include "platform/environment.hpp"
#include "support/console_client.hpp"
#include "support/local_cloud.hpp"
#include "support/testing.hpp"
#include "support/wine.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iostream>

namespace {

using dubloom::testing::setting;
using dubloom::testing::windows_path;

using dubloom::Json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A packaged layout of the console: the program, the page that marks the application root,
// and exec/win/ffprobe.exe (the test tool). Nothing else of a package.
fs::path console_root(const fs::path& dir) {
  const fs::path root = dir / "DubLoom";
  fs::create_directories(root / "frontend" / "desktop");
  fs::create_directories(root / "exec" / "win");
  fs::copy_file(fs::path(setting("DUBLOOM_SOURCE_DIR")) / "frontend" / "desktop" / "index.html",
                root / "frontend" / "desktop" / "index.html");
  fs::copy_file(setting("DUBLOOM_FFPROBE_STANDIN"), root / "exec" / "win" / "ffprobe.exe");
  fs::copy_file(setting("DUBLOOM_CONSOLE_EXE"), root / "dubloom-console.exe");
  return root / "dubloom-console.exe";
}

// What the real ffprobe prints for the client's probe of the video, recorded beside it for the
// test tool; the file's name in the answer is the one the Windows program gives.
void record_probe(const fs::path& video) {
  std::string answer = dubloom::testing::ffprobe_json(video);
  const std::string here = dubloom::dump(Json(video.string()));
  const auto at = answer.find(here);
  ASSERT_NE(at, std::string::npos) << answer;
  answer.replace(at, here.size(), dubloom::dump(Json(windows_path(video))));
  dubloom::testing::write_file(video.string() + ".ffprobe.json", answer);
}

// The bridge's diagnostic log in the prefix ("client.log" in the user's local application
// data): what was written to it since the object was made.
class ClientLog {
 public:
  ClientLog() : start_(size()) {}
  std::string written() const {
    std::ifstream in(path(), std::ios::binary);
    in.seekg(static_cast<std::streamoff>(std::min(start_, size())));
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  static fs::path path() {
    std::error_code ec;
    for (const auto& user : fs::directory_iterator(fs::path(setting("DUBLOOM_WINE_PREFIX")) / "drive_c" / "users", ec)) {
      const fs::path log = user.path() / "AppData" / "Local" / "DubLoom" / "client.log";
      if (fs::exists(log, ec)) return log;
    }
    return {};
  }
  static std::uintmax_t size() {
    std::error_code ec;
    const auto bytes = fs::file_size(path(), ec);
    return ec ? 0 : bytes;
  }
  std::uintmax_t start_;
};

// The Windows console under Wine, one command at a time.
class WindowsConsole : public dubloom::testing::Console {
 public:
  explicit WindowsConsole(const fs::path& program, std::vector<std::string> options = {})
      : Console(setting("DUBLOOM_WINE_RUN"), with_program(program, std::move(options))) {}

 private:
  static std::vector<std::string> with_program(const fs::path& program, std::vector<std::string> options) {
    options.insert(options.begin(), {setting("DUBLOOM_WINE_PREFIX"), program.string()});
    return options;
  }
};

const Json* find_task(const Json& tasks, const std::string& id) {
  for (const auto& task : tasks)
    if (task["task_id"] == id) return &task;
  return nullptr;
}

// A failure shows what the client wrote to its diagnostic log meanwhile (causes of failures
// the console answered with a message only).
class WindowsConsoleRoad : public ::testing::Test {
 protected:
  void TearDown() override {
    if (HasFailure()) std::cerr << "client.log since the start:\n" << log_.written();
  }
  ClientLog log_;
};

TEST_F(WindowsConsoleRoad, SignsInCreatesATaskAndKeepsTheTokenInCredentialManager) {
  dubloom::testing::TempDir dir;
  dubloom::testing::LocalCloud cloud(dir / "cloud", {"--qr-delay", "-1"});
  auto env = cloud.client_environment();  // the stand-in's addresses and its authority
  const fs::path program = console_root(dir.path());
  const fs::path video = dir / "video.mp4";
  dubloom::testing::ffmpeg({"-f", "lavfi", "-i", "testsrc=size=160x90:rate=10:duration=2", "-f", "lavfi", "-i",
                            "sine=duration=2", "-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest",
                            video.string()});
  record_probe(video);
  const Json probed = dubloom::parse(dubloom::testing::ffprobe_json(video));
  const fs::path other = dir / "other.mp4";  // not a video, and no recorded answer
  dubloom::testing::write_file(other, "not a video");
  const std::string task = dubloom::fresh_identifier();
  {
    WindowsConsole console(program, {"--open-file", windows_path(other), "--open-file", windows_path(video)});
    EXPECT_EQ(console.data("bootstrap")["authenticated"], false);
    const Json qr = console.data("qr_login");
    EXPECT_EQ(qr["url"].get<std::string>().rfind("https://", 0), 0u);
    EXPECT_EQ(console.data("poll_login")["waiting"], true);
    cloud.admin("POST", "/admin/qr/scan", Json::object());
    EXPECT_EQ(console.data("poll_login")["waiting"], false);
    EXPECT_EQ(console.data("dashboard", {1})["profile"]["points"], 1000);

    // A file the probe cannot read is refused; the video is taken with the probe's facts.
    const Json refused = console.run("select_video");
    EXPECT_EQ(refused["ok"], false) << refused;
    EXPECT_EQ(refused["message"], "无法读取有效媒体时长，请检查文件（other.mp4）") << refused;
    const Json chosen = console.data("select_video");
    EXPECT_EQ(chosen["title"], "video.mp4");
    EXPECT_EQ(chosen["duration"], std::stod(probed["format"]["duration"].get<std::string>()));
    EXPECT_EQ(chosen["bytes"], fs::file_size(video));

    const Json created = console.data("create_task", {chosen["handle"], task, "ja"});
    EXPECT_EQ(created["task_id"], task);
    EXPECT_EQ(created["title"], "video.mp4");
    // Its automation would run the audio preparation, which needs ffmpeg.exe: paused here.
    EXPECT_EQ(console.data("toggle_auto", {task})["enabled"], false);
    const Json status = console.data("task", {task});
    EXPECT_EQ(status["task"]["title"], "video.mp4");
    EXPECT_EQ(status["task"]["target_language"], "ja");
    EXPECT_EQ(status["job"], Json::object());
    EXPECT_EQ(status["local_result"], false);
  }
  // The cloud holds the task with its steps, none of them begun.
  const Json state = cloud.admin("GET", "/admin/state");
  const Json* held = find_task(state["tasks"], task);
  ASSERT_NE(held, nullptr) << state;
  EXPECT_FALSE((*held)["steps"].empty());
  for (const auto& step : (*held)["steps"]) EXPECT_EQ(step["task_status"], 0) << step;
  {
    WindowsConsole console(program);  // a new start finds the token in the vault
    EXPECT_EQ(console.data("bootstrap")["authenticated"], true);
    const Json dashboard = console.data("dashboard", {1});
    const Json* listed = find_task(dashboard["tasks"]["items"], task);
    ASSERT_NE(listed, nullptr) << dashboard;
    EXPECT_EQ((*listed)["title"], "video.mp4");
    EXPECT_EQ((*listed)["target_language"], "ja");
    console.data("logout");  // and the entry goes again
  }
  WindowsConsole after(program);
  EXPECT_EQ(after.data("bootstrap")["authenticated"], false);
}

}  // namespace
