// dubloom-console end to end against a loopback business service and the real Secret Service.
#include "bridge/console_fixture.hpp"

using dubloom::Json;
using dubloom::testing::FakeService;
using dubloom::testing::ScopedEnv;
using dubloom::testing::TempDir;
using dubloom::testing::ConsoleTest;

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
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_EQ(seen[1].target, "/v1/tasks?page=3");
  EXPECT_EQ(seen[0].headers.at("Authorization"), "Bearer stored-token");
}

TEST_F(ConsoleTest, ReplyValidationMessages) {
  vault("store", "stored-token");
  const std::string url = service_.url() + "/v1/user/profile";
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
    service_.reply("GET /v1/user/profile", c.reply);
    auto out = run({R"({"id": 1, "command": "bootstrap"})", R"({"id": 2, "command": "account_profile"})"});
    EXPECT_EQ(out["2"]["ok"], false);
    EXPECT_EQ(out["2"]["code"], c.code);
    EXPECT_EQ(out["2"]["message"], c.message);
  }
  service_.reply("GET /v1/user/profile", {200, R"({"code": "OK"})"});
  auto out = run({R"({"id": 1, "command": "bootstrap"})", R"({"id": 2, "command": "account_profile"})"});
  EXPECT_EQ(dubloom::dump(out["2"]), R"({"ok":true,"data":null})");
  for (const auto& request : service_.seen()) EXPECT_EQ(request.headers.at("Accept"), "application/json");
}

TEST_F(ConsoleTest, RefusedConnectionNamesTheUrl) {
  std::string closed_url;
  {
    FakeService gone;
    closed_url = gone.url();
  }
  ScopedEnv api("DUBLOOM_API_URL", closed_url);
  auto out = run({R"({"id": 1, "command": "account_profile"})"});
  EXPECT_EQ(out["1"]["code"], "UNAUTHORIZED");  // no token: nothing is sent
  const std::string account = dubloom::sha256_hex(closed_url + "\n" + service_.url() + "/auth");
  const std::string store = "printf %s t | secret-tool store --label=DubLoom service com.zq.DubLoom.login username " + account;
  ASSERT_EQ(std::system(store.c_str()), 0);
  out = run({R"({"id": 1, "command": "bootstrap"})", R"({"id": 2, "command": "account_profile"})"});
  EXPECT_EQ(dubloom::dump(out["2"]), R"({"ok":false,"code":"NETWORK_ERROR","message":"业务服务连接失败：)" + closed_url +
                                         R"(/v1/user/profile。请检查服务是否启动。"})");
  std::system(("secret-tool clear service com.zq.DubLoom.login username " + account).c_str());
}

TEST_F(ConsoleTest, ExpiredSignInIsForgotten) {
  vault("store", "old-token");
  service_.reply("GET /v1/user/profile", {200, R"({"code": "UNAUTHORIZED", "message": "登录已过期"})"});
  auto out = run({R"({"id": 1, "command": "bootstrap"})", R"({"id": 2, "command": "dashboard"})",
                  R"({"id": 3, "command": "dashboard"})", R"({"id": 4, "command": "bootstrap"})"});
  EXPECT_EQ(out["1"]["data"]["authenticated"], true);
  EXPECT_EQ(dubloom::dump(out["2"]), R"({"ok":false,"code":"UNAUTHORIZED","message":"登录已过期"})");
  EXPECT_EQ(dubloom::dump(out["3"]), R"({"ok":false,"code":"UNAUTHORIZED","message":"请先登录"})");
  EXPECT_EQ(out["4"]["data"]["authenticated"], false);
  EXPECT_EQ(vault("lookup"), "");
  EXPECT_EQ(service_.seen().size(), 1u);
}

TEST_F(ConsoleTest, ConcurrentModeAnswersEveryLineWithItsId) {
  std::vector<std::string> lines;
  for (int i = 0; i < 12; ++i)
    lines.push_back(R"({"id": )" + std::to_string(i) + R"(, "command": ")" + (i % 3 ? "bootstrap" : "task") +
                    R"(", "args": )" + (i % 3 ? "[]" : R"(["x"])") + "}");
  auto out = run(lines, "");
  ASSERT_EQ(out.size(), 12u);
  for (int i = 0; i < 12; ++i) {
    const Json& envelope = out[std::to_string(i)];
    if (i % 3) EXPECT_EQ(envelope["data"]["authenticated"], false);
    else EXPECT_EQ(envelope["message"], "任务标识无效");
  }
}
