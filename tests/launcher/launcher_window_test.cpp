// The closing guard on a real window, and the program in its window and check modes.
#include "launcher.hpp"

#include "common/json.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "platform/webview.hpp"
#include "support/testing.hpp"
#include "window/gui_support.hpp"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>

namespace {

using dubloom::Json;
using dubloom::testing::TempDir;
using namespace dubloom::testing::gui;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The program of this build: tests live in <build>/tests, programs in <build>/bin.
fs::path program() { return dubloom::platform::executable_path().parent_path().parent_path() / "bin" / "dubloom"; }

dubloom::platform::Completed run_program(const fs::path& binary, std::vector<std::string> args,
                                         std::chrono::seconds limit = 120s) {
  dubloom::platform::ProcessSpec spec;
  spec.argv = {binary.string()};
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  return dubloom::platform::run_captured(spec, limit);
}

std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  return keys;
}

TEST(ClosingGuard, RefusesWhileAJobRunsWhateverTheAnswerAndClosesAfter) {
  if (!dubloom::platform::display_available()) GTEST_SKIP() << "no display";
  TempDir tmp;
  dubloom::testing::write_file(tmp / "index.html", "<!DOCTYPE html><title>DubLoom</title>");
  dubloom::platform::WindowSettings settings;
  settings.page = tmp / "index.html";
  settings.api.invoke = [](const std::string&, const Json&) { return Json(); };
  auto window = dubloom::platform::create_window(std::move(settings));
  std::atomic<bool> job{true};
  window->on_closing([&] { return dubloom::launcher::closing_allowed([&] { return job.load(); }, *window); });

  dubloom::platform::LoopSettings loop;
  std::atomic<bool> body_done{false};
  loop.started = [&] {
    wait_for(*window, READY);
    for (const int answer : {GTK_RESPONSE_OK, GTK_RESPONSE_DELETE_EVENT}) {
      window->request_close();
      GtkWidget* dialog = wait_for_dialog(GTK_TYPE_MESSAGE_DIALOG);
      ASSERT_NE(dialog, nullptr);
      window->request_close();  // again while the notice is up: still one notice
      EXPECT_EQ(window->evaluate("1"), Json(1));
      EXPECT_EQ(on_main([] {
                  int notices = 0;
                  GList* windows = gtk_window_list_toplevels();
                  for (GList* item = windows; item; item = item->next)
                    notices += GTK_IS_MESSAGE_DIALOG(item->data) && gtk_widget_get_visible(GTK_WIDGET(item->data));
                  g_list_free(windows);
                  return notices;
                }),
                1);
      answer_message(dialog, "本地操作进行中", "请等待本地文件处理或上传完成后再关闭窗口。", answer);
      EXPECT_EQ(window->evaluate("1"), Json(1));  // still open
    }
    job = false;  // the job has ended: closing goes through, without a dialog
    body_done = true;
    window->request_close();
  };
  window->run(loop);  // returns once the window is gone
  EXPECT_TRUE(body_done);
  EXPECT_EQ(find_dialog(GTK_TYPE_MESSAGE_DIALOG), nullptr);
}

TEST(Program, SelfCheckWritesAPassingReport) {
  TempDir tmp;
  const auto report = tmp / "report.json";
  const auto started = std::chrono::steady_clock::now();
  const auto run = run_program(program(), {"--check-desktop", report.string()});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
  const std::string text = dubloom::testing::read_file(report);
  const Json result = dubloom::parse(text);
  EXPECT_EQ(keys_of(result),
            (std::vector<std::string>{"title", "text", "bridge", "styled", "credential_backend", "ok"}));
  EXPECT_EQ(result["ok"], true) << text;
  EXPECT_EQ(result["credential_backend"], "Secret Service");
  // Two-space indentation, Chinese as it is, no line feed at the end.
  EXPECT_EQ(text.rfind("{\n  \"title\": \"DubLoom 视频译制工作台\",\n  \"text\": \"", 0), 0u) << text;
  EXPECT_NE(text.find("\n  \"bridge\": true,\n  \"styled\": true,\n  \"credential_backend\": \"Secret Service\",\n"
                      "  \"ok\": true\n}"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.back(), '}');
  EXPECT_EQ(text.find("\\u"), std::string::npos);
}

// An installed copy of the program whose page title lacks "DubLoom": the check gives the page
// its minute and reports what it saw.
TEST(Program, SelfCheckReportsThePagesValuesWhenTheTitleIsWrong) {
  TempDir tmp;
  const auto binary = tmp / "dubloom";
  fs::copy_file(program(), binary);
  const auto page = tmp / "frontend" / "desktop";
  fs::create_directories(page);
  fs::copy(dubloom::testing::source_dir() / "frontend" / "desktop", page, fs::copy_options::recursive);
  std::string html = dubloom::testing::read_file(page / "index.html");
  const auto open = html.find("<title>");
  const auto close = html.find("</title>");
  ASSERT_TRUE(open != std::string::npos && close != std::string::npos);
  html.replace(open, close - open, "<title>视频译制工作台");
  dubloom::testing::write_file(page / "index.html", html);

  const auto report = tmp / "report.json";
  const auto started = std::chrono::steady_clock::now();
  const auto run = run_program(binary, {"--check-desktop", report.string()}, 150s);
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_GE(took, 55s);
  const Json result = dubloom::parse(dubloom::testing::read_file(report));
  EXPECT_EQ(keys_of(result),
            (std::vector<std::string>{"title", "text", "bridge", "styled", "credential_backend", "ok"}));
  EXPECT_EQ(result["title"], "视频译制工作台");
  EXPECT_NE(result["text"].get<std::string>().find("视频译制工作台"), std::string::npos);
  EXPECT_EQ(result["bridge"], true);
  EXPECT_EQ(result["styled"], true);
  EXPECT_EQ(result["credential_backend"], "Secret Service");
  EXPECT_EQ(result["ok"], false);
}

// The window's program starts without the tensor runtime: the separation engine is a module
// loaded on first use.
TEST(Program, LinksNoTensorRuntime) {
  const auto listed = run_program("/usr/bin/ldd", {program().string()}, 30s);
  ASSERT_EQ(listed.status, 0) << listed.err;
  EXPECT_NE(listed.out.find("libwebkit2gtk-4.1"), std::string::npos);
  EXPECT_EQ(listed.out.find("torch"), std::string::npos) << listed.out;
}

// The separation check opens no window: it runs where no display exists. Its model download
// is sent to a dead proxy on the loopback interface, so it fails at once.
TEST(Program, SeparationCheckRunsWithoutAWindow) {
  TempDir tmp;
  dubloom::testing::ScopedEnv display("DISPLAY", std::nullopt);
  dubloom::testing::ScopedEnv wayland("WAYLAND_DISPLAY", std::nullopt);
  dubloom::testing::ScopedEnv data("XDG_DATA_HOME", (tmp / "data").string());
  dubloom::testing::ScopedEnv proxy("https_proxy", "http://127.0.0.1:9");
  dubloom::testing::ScopedEnv proxy_upper("HTTPS_PROXY", "http://127.0.0.1:9");
  dubloom::testing::ScopedEnv all_proxy("ALL_PROXY", "http://127.0.0.1:9");
  const auto run = run_program(program(), {"--check-local-separation", (tmp / "missing.mp4").string(),
                                           (tmp / "out").string()}, 60s);
  EXPECT_NE(run.status, 0);
  EXPECT_FALSE(run.timed_out);
  EXPECT_EQ(run.err.find("无法打开窗口"), std::string::npos) << run.err;
  EXPECT_FALSE(run.err.empty());
  // Without a display the normal mode is what fails to open its window.
  const auto normal = run_program(program(), {"--check-local-separation", (tmp / "missing.mp4").string()}, 60s);
  EXPECT_NE(normal.status, 0);
  EXPECT_NE(normal.err.find("无法打开窗口"), std::string::npos) << normal.err;
}

}  // namespace
