/*
 * Checks how bridge commands turn service replies, bad arguments and errors into envelopes, and
 * how the workspace picks and refuses task folders. Tests go through call(), which hands the
 * arguments to Bridge::invoke, and then look at the envelope and at the requests the fake service
 * recorded, including that none was sent. The fixture puts a token straight into the API object,
 * so no sign-in command is needed. The profile is a separate piece of state that dashboard stores,
 * and workspace folders depend on it, so tests that need a folder call dashboard first.
 */
#include "bridge/bridge.hpp"
#include "bridge/commands.hpp"

#include "bridge/fake_service.hpp"
#include "common/digest.hpp"
#include "support/testing.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <future>

using dubloom::ClientError;
using dubloom::Json;
using dubloom::bridge::Bridge;
using dubloom::testing::FakeService;
using dubloom::testing::ScopedEnv;
using dubloom::testing::TempDir;
namespace fs = std::filesystem;

namespace {

const char* const TASK = "0f8fad5b-d9cb-469f-a165-70867728950e";
const char* const OTHER_TASK = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

// user_id is Json because the service may give a number or a string. The key order shows up in the
// exact dashboard comparison.
Json profile_of(const Json& user_id) {
  Json p;
  p["user_id"] = user_id;
  p["nickname"] = "测试用户";
  p["is_unlimited"] = false;
  return p;
}

// A bridge signed in (token in memory) against the fake service, HOME in a temporary folder.
class BridgeTest : public ::testing::Test {
 protected:
  // Sets the environment before SetUp builds the bridge. home_ and service_ are declared ahead of
  // the settings because their path and address are used here.
  BridgeTest()
      : home_env_("HOME", home_.path().string()), api_env_("DUBLOOM_API_URL", service_.url()),
        auth_env_("DUBLOOM_AUTH_URL", service_.url() + "/auth") {}

  void SetUp() override {
    bridge_ = std::make_unique<Bridge>();
    // Sets the token in memory without storing it: a Bridge created afterwards does not find it,
    // as the first half of BootstrapLoadsTheStoredToken shows.
    bridge_->api()->set_token("test-token");
    service_.ok("GET /v1/user/profile", profile_of(42));
    service_.ok("GET /v1/tasks", Json::parse(R"({"items": [], "page": 1})"));
    service_.ok("GET /v1/task-steps", Json::parse(R"([{"endpoint": "audio-prepare"}])"));
    service_.ok("GET /v1/languages", Json::parse(R"([{"code": "en", "name": "英语"}])"));
  }

  // A stored token outlives the Bridge object that saved it, so it is cleared to keep it from
  // reaching the next test. Running jobs are waited for first.
  void TearDown() override {
    bridge_->wait_for_jobs();
    try {
      bridge_->session().clear();
    } catch (...) {
    }
  }

  Json call(const std::string& command, Json args = Json::array()) { return bridge_->invoke(command, args); }

  TempDir home_;
  FakeService service_;
  ScopedEnv home_env_, api_env_, auth_env_;
  std::unique_ptr<Bridge> bridge_;
};

void expect_failure(const Json& envelope, const std::string& code, const std::string& message) {
  ASSERT_FALSE(envelope.at("ok").get<bool>()) << envelope.dump();
  EXPECT_EQ(envelope.at("code"), code) << envelope.dump();
  EXPECT_EQ(envelope.at("message"), message) << envelope.dump();
  // A failed envelope holds exactly ok, code and message, so an added key, such as data, fails
  // here.
  EXPECT_EQ(envelope.size(), 3u);
}

}  // namespace

TEST_F(BridgeTest, DashboardReadsTheFourRepliesInOrder) {
  const Json envelope = call("dashboard");
  ASSERT_TRUE(envelope["ok"].get<bool>()) << envelope.dump();
  EXPECT_EQ(dubloom::dump(envelope["data"]),
            R"({"profile":{"user_id":42,"nickname":"测试用户","is_unlimited":false},"tasks":{"items":[],"page":1},)"
            R"("workflow":[{"endpoint":"audio-prepare"}],"languages":[{"code":"en","name":"英语"}]})");
  // Without an argument the page is 1. The profile is asked for first, which PageRules relies on
  // when it picks out the tasks request.
  EXPECT_EQ(service_.targets(), (std::vector<std::string>{"GET /v1/user/profile", "GET /v1/tasks?page=1",
                                                          "GET /v1/task-steps", "GET /v1/languages"}));
}

TEST_F(BridgeTest, DashboardPageRules) {
  const struct {
    Json page;
    const char* query;
  } cases[] = {{Json(0), "page=1"}, {Json(-3), "page=1"}, {Json("2"), "page=2"}, {Json(2.9), "page=2"},
               {Json(7), "page=7"}, {Json("-4"), "page=1"}};
  for (const auto& c : cases) {
    const auto before = service_.seen().size();
    ASSERT_TRUE(call("dashboard", Json::array({c.page}))["ok"].get<bool>()) << c.page.dump();
    const auto seen = service_.seen();
    ASSERT_GT(seen.size(), before + 1);
    // The request at index before is the profile and the next one is the task list. With 4
    // requests already seen, index 4 is the profile and index 5 the page query.
    EXPECT_EQ(seen[before + 1].target, std::string("/v1/tasks?") + c.query) << c.page.dump();
  }
  // The string "2.5" is refused although the number 2.9 is accepted, and true does not count as 1.
  // The argument is checked before the first request goes out.
  for (const Json& bad : {Json("abc"), Json("2.5"), Json(nullptr), Json(true), Json::array()}) {
    const auto before = service_.seen().size();
    expect_failure(call("dashboard", Json::array({bad})), "CLIENT_ERROR", "操作未完成，请刷新服务端状态后重试");
    EXPECT_EQ(service_.seen().size(), before) << "no request for " << bad.dump();
  }
}

TEST_F(BridgeTest, AccountProfileDoesNotStoreTheProfile) {
  const Json envelope = call("account_profile");
  ASSERT_TRUE(envelope["ok"].get<bool>());
  EXPECT_EQ(envelope["data"]["user_id"], 42);
  // account_profile reads the same service address as dashboard but does not keep the reply, so
  // the workspace still has no user to name a folder after.
  EXPECT_THROW(bridge_->workspace().directory(Json(TASK)), ClientError);  // still no profile
}

TEST_F(BridgeTest, UnauthorizedForgetsTheSignIn) {
  // Together with the dashboard call below, this fills the three places that a 401 must empty: the
  // stored token, the token in memory and the profile.
  bridge_->session().save("test-token");
  ASSERT_TRUE(call("dashboard")["ok"].get<bool>());
  service_.reply("GET /v1/user/profile", {401, R"({"code":"UNAUTHORIZED","message":"登录已过期，请重新登录"})"});
  // The service's own code and message pass through to the envelope unchanged.
  expect_failure(call("account_profile"), "UNAUTHORIZED", "登录已过期，请重新登录");
  EXPECT_FALSE(bridge_->api()->has_token());
  EXPECT_EQ(bridge_->session().load(), "");
  try {
    bridge_->workspace().directory(Json(TASK));
    ADD_FAILURE() << "profile kept";
  } catch (const ClientError& e) {
    EXPECT_EQ(e.code(), "UNAUTHORIZED");
  }
  // With the token gone the call is refused locally: the message differs from the service's and no
  // request is recorded.
  const auto before = service_.seen().size();
  expect_failure(call("dashboard"), "UNAUTHORIZED", "请先登录");
  EXPECT_EQ(service_.seen().size(), before);
  const Json boot = call("bootstrap");
  ASSERT_TRUE(boot["ok"].get<bool>());
  EXPECT_EQ(boot["data"]["authenticated"], false);
}

TEST_F(BridgeTest, BootstrapLoadsTheStoredToken) {
  bridge_ = std::make_unique<Bridge>();  // a fresh process: no token in memory
  {
    // Removes the variable for this block, so the built-in id is expected whatever the surrounding
    // environment holds.
    ScopedEnv captcha("DUBLOOM_CAPTCHA_APP_ID", std::nullopt);
    const Json boot = call("bootstrap");
    ASSERT_TRUE(boot["ok"].get<bool>()) << boot.dump();
    EXPECT_EQ(dubloom::dump(boot["data"]),
              std::string(R"({"authenticated":false,"captcha_app_id":")") + dubloom::bridge::DEFAULT_CAPTCHA_APP_ID + "\"}");
    EXPECT_EQ(service_.seen().size(), 0u);
  }
  // One bridge saves and the next one loads, so the token can reach the second through the store
  // alone.
  bridge_->session().save("stored-token");
  bridge_ = std::make_unique<Bridge>();
  ScopedEnv captcha("DUBLOOM_CAPTCHA_APP_ID", "app-7");
  const Json boot = call("bootstrap");
  EXPECT_EQ(dubloom::dump(boot["data"]), R"({"authenticated":true,"captcha_app_id":"app-7"})");
  EXPECT_EQ(bridge_->api()->token(), "stored-token");
  ASSERT_TRUE(call("dashboard")["ok"].get<bool>());
  // bootstrap sends no request, so the first one recorded in this test belongs to dashboard and
  // must carry the loaded token.
  EXPECT_EQ(service_.seen().front().headers["Authorization"], "Bearer stored-token");
}

TEST_F(BridgeTest, BadCallsAnswerFailedEnvelopes) {
  const char* generic = "操作未完成，请刷新服务端状态后重试";
  const struct {
    const char* command;
    Json args;
    const char* code;
    const char* message;
  } cases[] = {
      {"no_such_command", Json::array(), "CLIENT_ERROR", generic},
      {"dashboard", Json::array({1, 2}), "CLIENT_ERROR", generic},
      {"bootstrap", Json::array({1}), "CLIENT_ERROR", generic},
      {"task", Json::array(), "CLIENT_ERROR", generic},
      {"task", Json("not a list"), "CLIENT_ERROR", generic},
      {"task", Json::array({"abc"}), "CLIENT_ERROR", "任务标识无效"},
      {"task", Json::array({12}), "CLIENT_ERROR", "任务标识无效"},
      {"start_step", Json::array({TASK, "0f8fad5b"}), "CLIENT_ERROR", "任务标识无效"},
      {"create_task", Json::array({"handle", nullptr}), "CLIENT_ERROR", "任务标识无效"},
  };
  for (const auto& c : cases) expect_failure(call(c.command, c.args), c.code, c.message);
  EXPECT_EQ(service_.seen().size(), 0u);
  // A CLIENT_ERROR keeps the sign-in, whereas UNAUTHORIZED drops it.
  EXPECT_TRUE(bridge_->api()->has_token());
  // Adding or removing a command means changing this count.
  EXPECT_EQ(Bridge::command_names().size(), 27u);
}

TEST_F(BridgeTest, WorkspaceNeedsTheProfile) {
  try {
    bridge_->workspace().directory(Json(TASK));
    ADD_FAILURE();
  } catch (const ClientError& e) {
    EXPECT_EQ(e.message(), "请先登录");
    EXPECT_EQ(e.code(), "UNAUTHORIZED");
  }
  // The wrapper treats it as an expired sign-in.
  bridge_->_define("open_output", [](dubloom::bridge::Context& c, const Json& args) {
    c.workspace.directory(args[0]);
    return Json();
  });
  expect_failure(call("open_output", Json::array({TASK})), "UNAUTHORIZED", "请先登录");
  // No service reply was involved: the UNAUTHORIZED code on an exception thrown inside the handler
  // is enough to drop the token.
  EXPECT_FALSE(bridge_->api()->has_token());
}

TEST_F(BridgeTest, WorkspaceIsNamedByUserAndCanonicalTask) {
  for (const Json& user_id : {Json(42), Json("u-42")}) {
    // Each pass gives the same bridge another user, and dashboard stores the new profile, so the
    // folder must follow the current user.
    service_.ok("GET /v1/user/profile", profile_of(user_id));
    ASSERT_TRUE(call("dashboard")["ok"].get<bool>());
    const auto digest = dubloom::sha256_hex(user_id.is_string() ? user_id.get<std::string>() : "42").substr(0, 24);
    const auto expected = home_.path() / "DubLoom_Media" / digest / TASK;
    // The braced upper-case form must lead to the lower-case folder name, so one task cannot end
    // up with two folders. By default the folder is also created.
    EXPECT_EQ(bridge_->workspace().directory(Json("{0F8FAD5B-D9CB-469F-A165-70867728950E}")), expected);
    EXPECT_TRUE(fs::is_directory(expected));
    // With false as second argument the path is worked out but nothing is created on disk.
    EXPECT_EQ(bridge_->workspace().directory(Json(OTHER_TASK), false), home_.path() / "DubLoom_Media" / digest / OTHER_TASK);
    EXPECT_FALSE(fs::exists(home_.path() / "DubLoom_Media" / digest / OTHER_TASK));
  }
}

TEST_F(BridgeTest, WorkspaceRefusesLinksAndFiles) {
  ASSERT_TRUE(call("dashboard")["ok"].get<bool>());
  const auto root = home_.path() / "DubLoom_Media";
  const auto user = root / dubloom::sha256_hex("42").substr(0, 24);
  const char* link_message = "本地任务目录存在链接，已停止清理，请检查目录位置";
  const char* file_message = "本地任务目录位置被文件占用，请检查目录";
  // Calls directory() for the obstacle currently in place. Each step below removes the previous
  // obstacle before placing the next, so a refusal has a single cause.
  auto expect_refusal = [&](const char* message) {
    try {
      bridge_->workspace().directory(Json(TASK));
      ADD_FAILURE() << "accepted";
    } catch (const ClientError& e) {
      EXPECT_EQ(e.message(), message);
      EXPECT_EQ(e.code(), "LOCAL_CLEANUP_UNSAFE");
    }
  };
  // The target does not exist, so an existence check that follows links would report nothing here;
  // the link itself has to be noticed.
  fs::create_symlink(home_.path() / "nowhere", root);  // a dangling link as the root
  expect_refusal(link_message);
  fs::remove(root);
  fs::create_directory(home_.path() / "elsewhere");
  fs::create_directory_symlink(home_.path() / "elsewhere", root);
  expect_refusal(link_message);
  fs::remove(root);
  fs::create_directories(user);
  // A plain file in the task's place is refused with its own message but the same code as a link.
  dubloom::testing::write_file(user / TASK, "not a folder");
  expect_refusal(file_message);
  fs::remove(user / TASK);
  fs::create_symlink(home_.path() / "elsewhere", user / TASK);
  expect_refusal(link_message);
  fs::remove(user / TASK);
  // The real user folder has to go before a link can take its name, which tests the middle level
  // after the root and the task level.
  fs::remove_all(user);
  fs::create_directory_symlink(home_.path() / "elsewhere", user);
  expect_refusal(link_message);
  fs::remove(user);
  // With the obstacles gone the same call succeeds and creates the missing user and task folders,
  // so earlier refusals left nothing behind.
  EXPECT_NO_THROW(bridge_->workspace().directory(Json(TASK)));
}

// A path reached through a link into the workspace is inside it (the other cases, on every
// system: workspace_test.cpp).
TEST_F(BridgeTest, OutsideWorkspaceCheckFollowsLinks) {
  const auto root = home_.path() / "DubLoom_Media";
  fs::create_directories(root / "a" / "b");
  dubloom::testing::write_file(root / "a" / "b" / "c.mp4", "x");
  fs::create_directories(home_.path() / "videos");
  // shortcut points to DubLoom_Media/a, so videos/shortcut/b/c.mp4 is really
  // DubLoom_Media/a/b/c.mp4. Comparing the path text alone would take it for an outside file.
  fs::create_directory_symlink(root / "a", home_.path() / "videos" / "shortcut");
  try {
    dubloom::bridge::Workspace::check_outside(home_.path() / "videos" / "shortcut" / "b" / "c.mp4");
    ADD_FAILURE() << "accepted";
  } catch (const ClientError& e) {
    EXPECT_EQ(e.message(), "请选择 DubLoom_Media 任务缓存目录以外的位置，以免文件随任务清理");
  }
  // The file does not exist yet, as is usual for a save target, and must still be accepted.
  EXPECT_NO_THROW(dubloom::bridge::Workspace::check_outside(home_.path() / "videos" / "out.mp4"));
}

TEST_F(BridgeTest, StepLookup) {
  Json task = Json::parse(R"({"title": "a.mp4", "children": [
      {"child_id": "11111111-1111-1111-1111-111111111111", "endpoint": "audio-prepare"},
      {"child_id": "22222222-2222-2222-2222-222222222222", "endpoint": "composition"}]})");
  service_.ok(std::string("GET /v1/tasks/") + TASK, task);
  // The step id comes in braces without dashes and must still match the dashed child_id, so ids
  // are compared in one common form.
  auto [record, step] = dubloom::bridge::commands::task_step(bridge_->context(), Json(std::string(TASK)), Json("{22222222222222222222222222222222}"));
  EXPECT_EQ(step["endpoint"], "composition");
  EXPECT_EQ(service_.seen().back().headers["X-Task-Id"], TASK);
  try {
    // A well-formed id that no child carries gets its own message, unlike the malformed ids in
    // BadCallsAnswerFailedEnvelopes.
    dubloom::bridge::commands::task_step(bridge_->context(), Json(TASK), Json("33333333-3333-3333-3333-333333333333"));
    ADD_FAILURE();
  } catch (const ClientError& e) {
    EXPECT_EQ(e.message(), "子任务不存在");
  }
  task["deleted"] = true;
  service_.ok(std::string("GET /v1/tasks/") + TASK, task);
  try {
    // This step does exist in the record, so the refusal can come only from the deleted flag.
    dubloom::bridge::commands::task_step(bridge_->context(), Json(TASK), Json("11111111-1111-1111-1111-111111111111"));
    ADD_FAILURE();
  } catch (const ClientError& e) {
    EXPECT_EQ(e.message(), "任务已删除");
  }
}
