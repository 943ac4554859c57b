// dubloom-console.exe under Wine against the cloud stand-in running here: sign-in by QR code
// over WinHTTP (the stand-in's test authority checked by the client), the token kept in
// Windows Credential Manager and read back by the next start. Built by the Linux build and
// run by the Windows build's tests (DUBLOOM_CONSOLE_EXE, DUBLOOM_WINE_RUN, DUBLOOM_WINE_PREFIX).
#include "common/json.hpp"
#include "platform/environment.hpp"
#include "support/console_process.hpp"
#include "support/local_cloud.hpp"
#include "support/testing.hpp"

#include <gtest/gtest.h>

namespace {

using dubloom::Json;
using namespace std::chrono_literals;

std::string setting(const char* name) {
  const auto value = dubloom::platform::environment(name);
  if (!value || value->empty()) throw std::runtime_error(std::string(name) + " is not set");
  return *value;
}

// The Windows console under Wine, one command at a time.
class WindowsConsole {
 public:
  explicit WindowsConsole(std::vector<std::string> options = {})
      : process_(setting("DUBLOOM_WINE_RUN"), with_program(std::move(options))) {}

  Json run(const std::string& command, Json args = Json::array()) {
    process_.send(dubloom::dump(Json{{"id", ++id_}, {"command", command}, {"args", std::move(args)}}));
    const auto text = process_.next_line(120s);
    if (!text) {
      ADD_FAILURE() << command << " did not answer";
      return Json();
    }
    return dubloom::parse(*text)["envelope"];
  }
  Json data(const std::string& command, Json args = Json::array()) {
    Json envelope = run(command, std::move(args));
    EXPECT_EQ(envelope["ok"], true) << command << ": " << envelope;
    return envelope["data"];
  }

 private:
  static std::vector<std::string> with_program(std::vector<std::string> options) {
    options.insert(options.begin(), {setting("DUBLOOM_WINE_PREFIX"), setting("DUBLOOM_CONSOLE_EXE")});
    return options;
  }
  dubloom::testing::ConsoleProcess process_;
  int id_ = 0;
};

TEST(WindowsConsoleRoad, SignsInByQrCodeAndKeepsTheTokenInCredentialManager) {
  dubloom::testing::TempDir dir;
  dubloom::testing::LocalCloud cloud(dir / "cloud", {"--qr-delay", "-1"});
  auto env = cloud.client_environment();  // the stand-in's addresses and its authority
  dubloom::testing::write_file(dir / "video.mp4", "not a video");
  {
    WindowsConsole console({"--open-file", (dir / "video.mp4").string()});
    EXPECT_EQ(console.data("bootstrap")["profile"], nullptr);
    const Json qr = console.data("qr_login");
    EXPECT_EQ(qr["url"].get<std::string>().rfind("https://", 0), 0u);
    EXPECT_EQ(console.data("poll_login")["waiting"], true);
    cloud.admin("POST", "/admin/qr/scan", Json::object());
    EXPECT_EQ(console.data("poll_login")["waiting"], false);
    EXPECT_EQ(console.data("dashboard", {1})["profile"]["points"], 1000);
    // Choosing the video needs ffprobe.exe, which no package provides here: a clean refusal.
    const Json chosen = console.run("select_video");
    EXPECT_EQ(chosen["ok"], false) << chosen;
    EXPECT_EQ(chosen["code"], "MISSING_MEDIA_TOOL") << chosen;
  }
  {
    WindowsConsole console;  // a new start finds the token in the vault
    const Json restored = console.data("bootstrap");
    EXPECT_NE(restored["profile"], nullptr) << restored;
    console.data("logout");  // and the entry goes again
  }
  WindowsConsole after;
  EXPECT_EQ(after.data("bootstrap")["profile"], nullptr);
}

}  // namespace
