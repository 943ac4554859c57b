// The shipped page in the real window against the local cloud stand-in: a QR sign-in, a task
// created from a generated video chosen in the native dialog, and the task followed in its
// view (its steps as the cloud lists them, a failing status read shown and recovered from).
#include "media/media_support.hpp"
#include "support/local_cloud.hpp"
#include "support/testing.hpp"
#include "window/page_support.hpp"

#include <gtest/gtest.h>

namespace {

using dubloom::Json;
using dubloom::testing::LocalCloud;
using dubloom::testing::ScopedEnv;
using dubloom::testing::TempDir;
using namespace dubloom::testing::gui;

std::string shown(const std::string& id) { return "!document.getElementById('" + id + "').hidden"; }
std::string text_of(const std::string& id) { return "document.getElementById('" + id + "').textContent"; }
std::string click(const std::string& id) { return "document.getElementById('" + id + "').click(); 0"; }

class CloudFlowTest : public ShippedPageTest {
 protected:
  static std::string made(const std::filesystem::path& dir) {
    std::filesystem::create_directories(dir);
    return dir.string();
  }

  TempDir dir;
  LocalCloud cloud{dir.path() / "cloud", {"--qr-delay", "1"}};
  std::vector<std::unique_ptr<ScopedEnv>> environment = cloud.client_environment();
  ScopedEnv home{"HOME", made(dir.path() / "home")};
};

TEST_F(CloudFlowTest, SignInByQrCodeCreateATaskAndFollowIt) {
  const auto video = dir.path() / "访谈.mp4";
  dubloom::testing::ffmpeg({"-f", "lavfi", "-i", "testsrc=size=160x90:rate=15:duration=6", "-f", "lavfi", "-i",
                            "sine=frequency=300:duration=6", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt",
                            "yuv420p", "-c:a", "aac", "-shortest", video.string()});
  show_page([&](dubloom::platform::WebViewWindow& window) {
    // The code is drawn and polled until the stand-in counts it as scanned.
    EXPECT_EQ(wait_for(window, shown("qr-canvas")), true);
    ASSERT_EQ(wait_for(window, shown("dashboard"), std::chrono::seconds(30)), true)
        << window.evaluate(text_of("notice"));
    EXPECT_NE(window.evaluate(text_of("account-points")), "");
    EXPECT_EQ(window.evaluate(shown("task-empty")), true);

    // The video, chosen in the native dialog, with its facts.
    window.evaluate(click("create-choose"));
    GtkWidget* dialog = wait_for_dialog(GTK_TYPE_FILE_CHOOSER_DIALOG);
    ASSERT_NE(dialog, nullptr);
    accept_open(dialog, video);
    ASSERT_EQ(wait_for(window, shown("create-video")), true) << window.evaluate(text_of("notice"));
    EXPECT_EQ(window.evaluate(text_of("create-video-title")), "访谈.mp4");
    EXPECT_EQ(window.evaluate(text_of("create-video-duration")), "6秒");

    // The first language the service offers; the created task opens.
    window.evaluate(
        "(() => { const s = document.getElementById('create-language'); s.value = s.options[1].value;"
        " s.dispatchEvent(new Event('change')); return 0; })()");
    window.evaluate(click("create-submit"));
    ASSERT_EQ(wait_for(window, shown("task")), true) << window.evaluate(text_of("notice"));
    const Json names = wait_for(window,
        "document.querySelectorAll('#steps .step-name').length > 0 && "
        "Array.from(document.querySelectorAll('#steps .step-name'), (n) => n.textContent)");
    ASSERT_TRUE(names.is_array()) << names;
    EXPECT_EQ(names.size(), 7u) << names;
    EXPECT_EQ(names.front(), "音频准备");
    EXPECT_EQ(names.back(), "视频合成");
    EXPECT_EQ(window.evaluate(text_of("task-title")), "访谈.mp4");

    // Followed: a status read the service refuses shows its message; the next read clears it.
    cloud.admin("POST", "/admin/faults",
                {{"kind", "video-info"}, {"status", 503}, {"code", "SERVICE_BUSY"}, {"message", "服务繁忙，请稍后再试"}});
    EXPECT_EQ(wait_for(window, shown("notice") + " && " + text_of("notice"), std::chrono::seconds(40)),
              "服务繁忙，请稍后再试");
    EXPECT_EQ(wait_for(window, "document.getElementById('notice').hidden", std::chrono::seconds(40)), true);
    EXPECT_EQ(window.evaluate(shown("task")), true);

    // Back in the list, the task is there.
    window.evaluate(click("task-back"));
    const Json rows = wait_for(window, shown("dashboard") + " && document.getElementById('task-rows').innerText");
    ASSERT_TRUE(rows.is_string()) << rows;
    EXPECT_NE(rows.get<std::string>().find("访谈.mp4"), std::string::npos) << rows;
  });
}

}  // namespace
