// The shipped page on the real bridge in a real window, against a business service on the
// loopback interface: start-up from the stored token, the dashboard, paging, and failures
// shown as their message.
#include "bridge/bridge.hpp"
#include "platform/webview.hpp"
#include "support/testing.hpp"
#include "window/page_support.hpp"
#include "support/slowloris.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

namespace {

using dubloom::Json;
using dubloom::testing::ScopedEnv;
using namespace dubloom::testing::gui;

// The business service: answers the dashboard's four reads and records what it was asked.
class FakeService {
 public:
  FakeService() {
    // The handlers copy this lambda, because it is a local of the constructor and they run long
    // after that has returned.
    auto reply = [](httplib::Response& response, const Json& body) {
      response.set_content(body.dump(), "application/json");
    };
    // note takes lock_ itself, so it has to be called before the guard here. The mutex is not
    // recursive, and calling note under the guard would deadlock.
    server_.Get("/v1/user/profile", [this, reply](const httplib::Request& request, httplib::Response& response) {
      note(request);
      std::lock_guard<std::mutex> guard(lock_);
      reply(response, profile_);
    });
    // The requested page number goes into the task's id and title, so page=2 gives t2 and
    // 第2页的视频.mp4. A test can then tell from the visible rows which page was really fetched.
    server_.Get("/v1/tasks", [this, reply](const httplib::Request& request, httplib::Response& response) {
      note(request);
      const std::string page = request.get_param_value("page");
      reply(response, {{"code", "OK"},
                       {"data", {{"items", {{{"task_id", "t" + page}, {"title", "第" + page + "页的视频.mp4"},
                                             {"target_language", "en"}, {"status", "running"}}}},
                                 {"total", 30}}}});
    });
    server_.Get("/v1/task-steps", [this, reply](const httplib::Request& request, httplib::Response& response) {
      note(request);
      reply(response, {{"code", "OK"}, {"data", Json::array()}});
    });
    server_.Get("/v1/languages", [this, reply](const httplib::Request& request, httplib::Response& response) {
      note(request);
      reply(response, {{"code", "OK"},
                       {"data", {{"items", {{{"code", "en"}, {"name", "英语"}}, {{"code", "ja"}, {"name", "日语"}}}}}}});
    });
    // Binding happens in the constructor, before the thread starts, so url() has the real port as
    // soon as the object exists.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  // httplib's stop does nothing until the server is running. Stopping too early would leave the
  // thread listening and the join waiting forever, hence the wait first.
  ~FakeService() {
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    server_.stop();
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Replaces the whole envelope, code included, from the next profile request on.
  void set_profile(Json profile) {
    std::lock_guard<std::mutex> guard(lock_);
    profile_ = std::move(profile);
  }
  // Returns a copy made under the lock, so the caller can go through it while handlers are still
  // adding entries.
  std::vector<std::string> requests() {
    std::lock_guard<std::mutex> guard(lock_);
    return requests_;
  }

 private:
  // Builds one line per request from path, page and credentials, such as "/v1/tasks?page=2 Bearer
  // token-123". Without an Authorization header the line ends in a space.
  void note(const httplib::Request& request) {
    std::lock_guard<std::mutex> guard(lock_);
    std::string target = request.path;
    if (request.has_param("page")) target += "?page=" + request.get_param_value("page");
    requests_.push_back(target + " " + request.get_header_value("Authorization"));
  }

  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  // Guards profile_ and requests_, which the server's handler threads and the test thread both
  // use.
  std::mutex lock_;
  Json profile_ = {{"code", "OK"}, {"data", {{"user_id", 7}, {"nickname", "小明"}, {"points", 120}}}};
  std::vector<std::string> requests_;
};

// The order of the members matters: service must be built first because the two addresses are made
// from its port. All of them exist before SetUp creates the bridge.
class PageTest : public ShippedPageTest {
 protected:
  FakeService service;
  ScopedEnv api_url{"DUBLOOM_API_URL", service.url()};
  ScopedEnv auth_url{"DUBLOOM_AUTH_URL", service.url() + "/auth"};
};

// In JavaScript a && b yields b when a holds, so this gives false while the dashboard is hidden,
// which keeps wait_for polling, and the text of the rows afterwards.
const char* const DASHBOARD_SHOWN =
    "!document.getElementById('dashboard').hidden && document.getElementById('task-rows').innerText";

TEST_F(PageTest, AStoredSignInOpensTheDashboardAndPagesThroughTasks) {
  bridge->session().save("token-123");
  show_page([&](dubloom::platform::WebViewWindow& window) {
    const Json rows = wait_for(window, DASHBOARD_SHOWN);
    EXPECT_NE(rows.get<std::string>().find("第1页的视频.mp4"), std::string::npos) << rows;
    EXPECT_EQ(window.evaluate("document.getElementById('account-name').textContent"), "小明");
    EXPECT_EQ(window.evaluate("document.getElementById('languages').innerText"), "支持的目标语言：英语、日语");
    EXPECT_EQ(window.evaluate("document.getElementById('signin').hidden"), true);

    window.evaluate("document.getElementById('page-next').click(); 0");
    const Json next = wait_for(window, "document.getElementById('task-rows').innerText.includes('第2页') && "
                                       "document.getElementById('page-label').textContent");
    EXPECT_EQ(next, "第 2 页");
  });
  const auto requests = service.requests();
  ASSERT_GE(requests.size(), 8u);
  const std::vector<std::string> first(requests.begin(), requests.begin() + 4);
  EXPECT_EQ(first, (std::vector<std::string>{
                       "/v1/user/profile Bearer token-123", "/v1/tasks?page=1 Bearer token-123",
                       "/v1/task-steps Bearer token-123", "/v1/languages Bearer token-123"}));
  EXPECT_EQ(requests[5], "/v1/tasks?page=2 Bearer token-123");
}

TEST_F(PageTest, AFailedCommandShowsItsMessage) {
  bridge->session().save("token-123");
  // The HTTP status stays 200; the failure lies only in the code of the body, and the page must
  // show the service's message word for word.
  service.set_profile({{"code", "SERVER_BUSY"}, {"message", "服务繁忙，请稍后再试"}});
  show_page([&](dubloom::platform::WebViewWindow& window) {
    const Json notice = wait_for(window, "!document.getElementById('notice').hidden && "
                                         "document.getElementById('notice').textContent");
    EXPECT_EQ(notice, "服务繁忙，请稍后再试");
  });
}

TEST_F(PageTest, WithoutAStoredSignInThePageOffersSignIn) {
  show_page([&](dubloom::platform::WebViewWindow& window) {
    EXPECT_EQ(wait_for(window, "!document.getElementById('signin').hidden"), true);
    EXPECT_EQ(window.evaluate("document.getElementById('dashboard').hidden"), true);
    // A sign-in command through the bridge; whatever it answers, a failure reaches the page as
    // its message.
    window.evaluate("document.getElementById('qr-start').click(); 0");
    const Json notice = wait_for(window, "!document.getElementById('notice').hidden && "
                                         "document.getElementById('notice').textContent");
    // The wording is left open, since it depends on how the sign-in command fails.
    EXPECT_TRUE(notice.is_string() && !notice.get<std::string>().empty());
  });
  // FakeService notes only its four /v1 reads and has no handler under /auth. The sign-in attempt
  // therefore leaves no entry, and an empty list means that no account data was asked for without
  // a token.
  EXPECT_TRUE(service.requests().empty());
}

const char* const STYLED = "getComputedStyle(document.querySelector('.topbar')).display === 'flex'";

// Another local process holds forty connections to the page server from the moment it
// listens, through the page's start and while the page loads a module on demand: the page
// comes up styled and whole.
TEST_F(PageTest, ASlowlorisDoesNotKeepThePageFromLoading) {
  bridge->session().save("token-123");
  const auto before = dubloom::testing::loopback_listeners();
  std::atomic<bool> done{false};
  std::unique_ptr<dubloom::testing::Slowloris> attack;
  std::thread finder([&] {
    while (!done) {
      for (const int port : dubloom::testing::loopback_listeners())
        if (std::find(before.begin(), before.end(), port) == before.end()) {
          attack = std::make_unique<dubloom::testing::Slowloris>(port, 40);
          return;
        }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  show_page([&](dubloom::platform::WebViewWindow& window) {
    EXPECT_EQ(wait_for(window, STYLED), true);
    EXPECT_NE(wait_for(window, DASHBOARD_SHOWN).get<std::string>().find("第1页的视频.mp4"), std::string::npos);
    window.evaluate("import('./vendor/qrcode.mjs').then(m => { window.lazy = typeof m.default; }); 0");
    EXPECT_EQ(wait_for(window, "window.lazy"), "function");
  });
  done = true;
  finder.join();
  ASSERT_TRUE(attack);
  EXPECT_GT(attack->opened(), 40u);
}

// A copy of the page whose files are missing for a moment: the style sheet is asked for
// again and the page starts over for its modules; files that never come are said in Chinese.
TEST_F(PageTest, FilesThatFailToArriveAreAskedForAgain) {
  bridge->session().save("token-123");
  dubloom::testing::TempDir copy;
  const std::filesystem::path shipped = dubloom::testing::source_dir() / "frontend" / "desktop";
  std::filesystem::copy(shipped, copy.path(), std::filesystem::copy_options::recursive);
  const auto away = [&](const char* name) { std::filesystem::rename(copy / name, copy / (std::string(name) + ".away")); };
  const auto back = [&](const char* name) { std::filesystem::rename(copy / (std::string(name) + ".away"), copy / name); };
  away("style.css");
  away("js/records.js");
  std::thread restore([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    back("style.css");
    back("js/records.js");
  });
  show_page([&](dubloom::platform::WebViewWindow& window) {
    EXPECT_EQ(wait_for(window, STYLED), true);
    EXPECT_NE(wait_for(window, DASHBOARD_SHOWN).get<std::string>().find("第1页的视频.mp4"), std::string::npos);
  }, copy / "index.html");
  restore.join();

  away("app.js");
  show_page([&](dubloom::platform::WebViewWindow& window) {
    const Json said = wait_for(window, "document.getElementById('loading-title')?.textContent === '页面加载失败' && "
                                       "document.getElementById('loading-detail').textContent", std::chrono::seconds(30));
    EXPECT_EQ(said, "界面文件多次读取失败，请关闭 DubLoom 后重新打开。");
  }, copy / "index.html", "document.readyState === 'complete'");
}

}  // namespace
