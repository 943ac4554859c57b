// The shipped page on the real bridge in a real window: a QR-code sign-in reaches the
// dashboard, the sign-in survives a restart of the program (a new bridge over the same
// Secret Service), and the native file dialogs of a task's video and its save-as are
// answered by the test.
#include "bridge/bridge.hpp"
#include "bridge/fake_service.hpp"
#include "common/digest.hpp"
#include "media/media_support.hpp"
#include "platform/webview.hpp"
#include "support/testing.hpp"
#include "window/page_support.hpp"

#include <gtest/gtest.h>

namespace {

using dubloom::Json;
using dubloom::testing::FakeService;
using dubloom::testing::ScopedEnv;
using dubloom::testing::TempDir;
using namespace dubloom::testing::gui;
namespace fs = std::filesystem;

// These tests play the user's part around the real page: the scripted service stands in for the
// phone and the backend, and the test thread answers the GTK dialogs. Answers are registered
// before the page needs them and replaced midway to move a flow along. Page commands are started
// without waiting, so that a dialog they open can be handled before their envelope is collected.
// What the page shows is then compared with the stored session, the recorded requests and the
// files on disk.
const char* const TASK = "0f8fad5b-d9cb-469f-a165-70867728950e";
// The same id appears as client_run_id in the task JSON below, and the finished video is stored
// under it as RUN.mp4.
const char* const RUN = "44444444-4444-4444-4444-444444444444";
const char* const DASHBOARD_SHOWN = "!document.getElementById('dashboard').hidden && "
                                    "document.getElementById('account-name').textContent";

// home and service come first because the environment values are built from them. HOME points into
// the temporary directory, so the workspace and the chosen files stay out of the real home.
class SignInWindowTest : public ShippedPageTest {
 protected:
  // The answers for the dashboard's reads are set before the base SetUp creates the bridge.
  void SetUp() override {
    service.ok("GET /v1/user/profile", Json{{"user_id", 7}, {"nickname", "小明"}});
    service.ok("GET /v1/tasks", Json{{"items", Json::array()}, {"total", 0}});
    service.ok("GET /v1/task-steps", Json::array());
    service.ok("GET /v1/languages", Json::array({Json{{"code", "en"}, {"name", "英语"}}}));
    ShippedPageTest::SetUp();
  }

  // Calls a command from the page's own scripts and waits for its envelope.
  static void page_call(dubloom::platform::WebViewWindow& window, const std::string& command, const Json& args) {
    // args must be a JSON array, as it is spread into the call's parameters. __answer is cleared
    // first so that page_answer cannot pick up the previous command's envelope, and the promise is
    // not awaited, which leaves the test free to drive a dialog.
    window.evaluate("window.__answer = null; window.dubloom.api." + command + "(..." + args.dump() +
                    ").then((e) => { window.__answer = e; }); 0");
  }
  // The envelope is an object, so it ends the wait even when it reports a failure; null comes back
  // only after the time limit.
  static Json page_answer(dubloom::platform::WebViewWindow& window) { return wait_for(window, "window.__answer"); }

  TempDir home;
  FakeService service;
  ScopedEnv home_env{"HOME", home.path().string()};
  ScopedEnv log_env{"LOCALAPPDATA", (home.path() / "logs").string()};
  ScopedEnv api_url{"DUBLOOM_API_URL", service.url()};
  ScopedEnv auth_url{"DUBLOOM_AUTH_URL", service.url() + "/auth"};
};

}  // namespace

TEST_F(SignInWindowTest, QrSignInReachesTheDashboardAndSurvivesARestart) {
  service.auth_ok("/ucenter/login/wx/code", Json{{"code", "qr-w"}, {"qrcode", "https://qr.example/w"}});
  // An answer without a token keeps the page polling until the test replaces it below.
  service.auth_ok("/ucenter/login/wx/code/auth", Json::object());  // not scanned yet
  show_page([&](dubloom::platform::WebViewWindow& window) {
    EXPECT_EQ(wait_for(window, "!document.getElementById('signin').hidden"), true);
    // The page asks for the code by itself, draws it from the link (the browser tests decode
    // it) and polls while it is shown.
    EXPECT_EQ(wait_for(window, "!document.getElementById('qr-canvas').hidden && "
                               "document.getElementById('qr-status').textContent.startsWith('请使用手机扫描')"),
              true);
    // The phone confirms: the next poll carries the token.
    service.auth_ok("/ucenter/login/wx/code/auth", Json{{"token", "window-token"}});
    EXPECT_EQ(wait_for(window, DASHBOARD_SHOWN), "小明");
    EXPECT_EQ(window.evaluate("document.getElementById('signin').hidden"), true);
  });
  EXPECT_EQ(bridge->session().load(), "window-token");
  // The poll must send back the code that the first request handed out, and nothing else.
  EXPECT_EQ(Json::parse(service.last("POST", "/auth/ucenter/login/wx/code/auth")->body), Json::parse(R"({"code":"qr-w"})"));

  // The new bridge has nothing in memory, so the token can only come from the credential store.
  start_program();
  // Both counts are taken before the page is shown again, so seen[before] is the first request of
  // the second run.
  const auto before = service.seen().size();
  const auto signing_in = service.targets("/auth").size();
  show_page([&](dubloom::platform::WebViewWindow& window) { EXPECT_EQ(wait_for(window, DASHBOARD_SHOWN), "小明"); });
  const auto seen = service.seen();
  ASSERT_GT(seen.size(), before);
  EXPECT_EQ(seen[before].target, "/v1/user/profile");
  EXPECT_EQ(seen[before].headers.at("Authorization"), "Bearer window-token");
  // An unchanged count of /auth requests shows that the stored token was used in place of a new QR
  // code.
  EXPECT_EQ(service.targets("/auth").size(), signing_in) << "no new sign-in after the restart";
}

TEST_F(SignInWindowTest, TheVideoAndTheSaveAsComeFromTheNativeDialogs) {
  bridge->session().save("window-token");
  const auto video = home.path() / "Videos" / "clip.mp4";
  fs::create_directories(video.parent_path());
  dubloom::testing::ffmpeg({"-f", "lavfi", "-i", "testsrc=size=160x90:rate=10:duration=1", "-f", "lavfi", "-i",
                            "sine=duration=1", "-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest",
                            video.string()});
  Json task = Json::parse(R"({"title": "clip.mp4", "children": [
      {"child_id": "33333333-3333-3333-3333-333333333333", "endpoint": "composition", "executor": "client",
       "task_status": 2, "result": {"client_run_id": "44444444-4444-4444-4444-444444444444"}}]})");
  service.ok(std::string("GET /v1/tasks/") + TASK, task);
  service.ok("POST /v1/tasks", Json{{"task_id", TASK}});
  const auto workspace = home.path() / "DubLoom_Media" / dubloom::sha256_hex("7").substr(0, 24) / TASK;
  fs::create_directories(home.path() / "Final");

  show_page([&](dubloom::platform::WebViewWindow& window) {
    wait_for(window, DASHBOARD_SHOWN);
    page_call(window, "select_video", Json::array());
    GtkWidget* dialog = wait_for_dialog(GTK_TYPE_FILE_CHOOSER_DIALOG);
    ASSERT_NE(dialog, nullptr);
    on_main([&] {
      EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(dialog)), "选择视频");
      GtkFileFilter* filter = gtk_file_chooser_get_filter(GTK_FILE_CHOOSER(dialog));
      EXPECT_STREQ(filter ? gtk_file_filter_get_name(filter) : "", "视频 (*.mp4;*.mov;*.mkv;*.avi;*.webm;*.m4v)");
      return 0;
    });
    accept_open(dialog, video);
    const Json chosen = page_answer(window);
    ASSERT_EQ(chosen["ok"], true) << chosen;
    EXPECT_EQ(chosen["data"]["title"], "clip.mp4");
    page_call(window, "create_task", Json::array({chosen["data"]["handle"], TASK, "en"}));
    EXPECT_EQ(page_answer(window)["ok"], true);

    fs::create_directories(workspace);
    dubloom::testing::write_file(workspace / (std::string(RUN) + ".mp4"), "the dubbed video");
    page_call(window, "save_result", Json::array({TASK}));
    dialog = wait_for_dialog(GTK_TYPE_FILE_CHOOSER_DIALOG);
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(accept_save(dialog, home.path() / "Final", "成片"), "clip_译制.mp4");
    EXPECT_EQ(page_answer(window), Json::parse(R"({"ok": true, "data": {"accepted": true}})"));
  });
  bridge->wait_for_jobs();
  EXPECT_EQ(dubloom::testing::read_file(home.path() / "Final" / "成片.mp4"), "the dubbed video");
  EXPECT_FALSE(fs::exists(workspace / (std::string(RUN) + ".mp4")));
  EXPECT_EQ(bridge->jobs().record_json(TASK)["message"], "成片已另存为，原位置的成片已删除");
}
