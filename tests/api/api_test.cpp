// The cloud client against real loopback HTTPS servers: headers, reply validation, the three
// protocols' failure messages, time-outs, redirects and certificate checks.
#include "api/api.hpp"

#include "api/api_fixture.hpp"
#include "common/identifier.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <memory>
#include <set>
#include <thread>

using dubloom::ClientError;
using dubloom::Json;
using dubloom::api::API;
using dubloom::api::Reply;
using dubloom::api::Transport;
using dubloom::testing::RawHttpServer;
using dubloom::testing::ScopedEnv;
using dubloom::testing::TestServer;
using namespace dubloom::api_testing;

namespace {

// One row of a reply table: what the server sends, then what the client must make of it. An
// engaged `data` expects success, even when it holds Json(nullptr); std::nullopt expects a failure
// with `message` and `code`.
struct ReplyCase {
  int status;
  std::string body;
  // Expected outcome: data on success, else message (with {url} for the request URL) and code.
  std::optional<Json> data;
  std::string message;
  std::string code;
};

// The number in the path picks the row, so "/case/2" is answered with cases[2]. The handler keeps
// a reference to the table, which must therefore outlive every request.
void register_cases(TestServer& server, const std::string& method, const std::string& prefix,
                    const std::vector<ReplyCase>& cases) {
  server.on(method, prefix + "/case/(\\d+)", [&cases](const httplib::Request& request, httplib::Response& response) {
    const auto& c = cases.at(std::stoul(request.matches[1]));
    response.status = c.status;
    // Bodies starting with "<" are labelled as HTML; the rest, even empty or cut-off ones, claim
    // to be JSON.
    response.set_content(c.body, c.body.rfind("<", 0) == 0 ? "text/html" : "application/json");
  });
}

// Replaces the first "{url}", 5 characters long, and returns a text without it unchanged, so it
// can be applied to every expected message.
std::string with_url(std::string text, const std::string& url) {
  auto at = text.find("{url}");
  if (at != std::string::npos) text.replace(at, 5, url);
  return text;
}

const std::string NOT_JSON = "接口返回 HTTP {status}，响应不是 JSON：{url}。请检查服务地址及部署版本。";

// Fills in the status only. "{url}" stays for with_url, because the tables are written before the
// server's address is known. The search result needs no check, as the constant contains
// "{status}".
std::string not_json(int status) {
  std::string text = NOT_JSON;
  text.replace(text.find("{status}"), 8, std::to_string(status));
  return text;
}

std::string bad_format(int status) { return "接口响应格式不符合约定（HTTP " + std::to_string(status) + "）：{url}"; }

}  // namespace

// An empty token stops business and payment calls alike. The unknown operation "refund" also
// reports the missing login, which fixes the order of the two checks.
TEST_F(ApiTest, RequestsWithoutTokenFailBeforeSending) {
  // This starts the server, so the zero count below means that nothing was sent, not that nobody
  // was listening.
  auto api = client("");
  for (auto request : std::vector<std::function<void()>>{
           [&] { api->call("GET", "/v1/user/profile"); },
           [&] { api->task(TASK); },
           [&] { api->payment("goods/list"); },
           [&] { api->payment("refund"); },  // the token is checked first
       }) {
    auto failure = failure_of(request);
    EXPECT_EQ(failure.message, "请先登录");
    EXPECT_EQ(failure.code, "UNAUTHORIZED");
  }
  EXPECT_EQ(server.request_count(), 0u);
}

// Success takes both a good status and the exact code "OK". Status 201 with "OK" passes, 500 with
// "OK" fails while keeping "OK" as its error code, and lowercase "ok" fails. Absent data comes
// back as null, and an absent or empty message is replaced by a general one.
TEST_F(ApiTest, BusinessRepliesAreValidatedAsAgreed) {
  const std::vector<ReplyCase> cases = {
      {200, R"({"code":"OK","data":{"a":1,"b":[2]}})", Json::parse(R"({"a":1,"b":[2]})"), "", ""},
      {200, R"({"code":"OK"})", Json(nullptr), "", ""},
      {201, R"({"code":"OK","data":0})", Json(0), "", ""},
      {200, R"({"code":"TASK_GONE","message":"任务不存在"})", std::nullopt, "任务不存在", "TASK_GONE"},
      {200, R"({"code":"BUSY","message":""})", std::nullopt, "服务暂不可用", "BUSY"},
      {200, R"({"code":"BUSY"})", std::nullopt, "服务暂不可用", "BUSY"},
      {500, R"({"code":"OK","message":"内部错误"})", std::nullopt, "内部错误", "OK"},
      {401, R"({"code":"UNAUTHORIZED","message":"登录已过期"})", std::nullopt, "登录已过期", "UNAUTHORIZED"},
      {200, R"({"code":"ok","data":1})", std::nullopt, "服务暂不可用", "ok"},
      {502, "<html><body>Bad Gateway</body></html>", std::nullopt, not_json(502), "INVALID_RESPONSE"},
      {200, "", std::nullopt, not_json(200), "INVALID_RESPONSE"},
      {200, R"({"code":"OK",)", std::nullopt, not_json(200), "INVALID_RESPONSE"},
      {200, "[1,2,3]", std::nullopt, bad_format(200), "INVALID_RESPONSE"},
      {200, R"("OK")", std::nullopt, bad_format(200), "INVALID_RESPONSE"},
      {200, R"({"message":"no code","data":1})", std::nullopt, bad_format(200), "INVALID_RESPONSE"},
      {404, R"({"detail":"Not Found"})", std::nullopt, bad_format(404), "INVALID_RESPONSE"},
  };
  // Registered before client(), which starts the server. The table is a local declared before the
  // client and stays alive through the loop.
  register_cases(server, "GET", "", cases);
  auto api = client();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    const std::string path = "/case/" + std::to_string(i);
    const std::string url = server.url() + path;
    SCOPED_TRACE(c.body);
    if (c.data) {
      EXPECT_EQ(api->call("GET", path), *c.data);
      continue;
    }
    // Here the service's own code is passed on as the error code, unlike in the user centre and
    // payment tables, where such failures share one fixed code.
    auto failure = failure_of([&] { api->call("GET", path); });
    EXPECT_EQ(failure.message, with_url(c.message, url));
    EXPECT_EQ(failure.code, c.code);
    // An error text may be shown or logged, so it must not contain the token.
    EXPECT_EQ(failure.message.find(TOKEN), std::string::npos);
  }
}

// Success is a numeric zero, so 0.0 passes while the string "0" and false do not. Data that is
// null, absent or an empty string becomes an empty object, which spares callers a null check. A
// 503 fails even with code 0.
TEST_F(ApiTest, UserCentreRepliesAreValidatedAsAgreed) {
  const std::vector<ReplyCase> cases = {
      {200, R"({"code":0,"data":{"token":"t-1"}})", Json::parse(R"({"token":"t-1"})"), "", ""},
      {200, R"({"code":0,"data":null})", Json::object(), "", ""},
      {200, R"({"code":0})", Json::object(), "", ""},
      {200, R"({"code":0,"data":""})", Json::object(), "", ""},
      {200, R"({"code":0.0,"data":{}})", Json::object(), "", ""},
      {200, R"({"code":1,"msg":""})", std::nullopt, "登录失败", "LOGIN_ERROR"},
      {200, R"({"code":1})", std::nullopt, "登录失败", "LOGIN_ERROR"},
      {200, R"({"code":40001,"msg":"验证码错误"})", std::nullopt, "验证码错误", "LOGIN_ERROR"},
      {200, R"({"code":"0","msg":"x"})", std::nullopt, "x", "LOGIN_ERROR"},
      {200, R"({"code":false})", std::nullopt, "登录失败", "LOGIN_ERROR"},
      {503, R"({"code":0,"data":{}})", std::nullopt, "登录失败", "LOGIN_ERROR"},
      {502, "<html>down</html>", std::nullopt, not_json(502), "INVALID_RESPONSE"},
      {200, "[]", std::nullopt, bad_format(200), "INVALID_RESPONSE"},
  };
  register_cases(server, "POST", "/auth", cases);
  auto api = client("");  // the user centre needs no token
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    const std::string path = "/case/" + std::to_string(i);
    SCOPED_TRACE(c.body);
    if (c.data) {
      EXPECT_EQ(api->auth(path, Json{{"src", 2}}), *c.data);
      continue;
    }
    auto failure = failure_of([&] { api->auth(path, Json{{"src", 2}}); });
    EXPECT_EQ(failure.message, with_url(c.message, server.url() + "/auth" + path));
    EXPECT_EQ(failure.code, c.code);
  }
  // Each row sends the same headers and body, so looking at the first request is enough.
  auto request = server.requests().at(0);
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.header("X-Platform"), "web");
  EXPECT_EQ(request.header("Content-Type"), "application/json");
  EXPECT_FALSE(request.has_header("Authorization"));
  EXPECT_EQ(Json::parse(request.body), Json::parse(R"({"src":2})"));
}

// The success code is the number 0, so the business service's "OK" is a failure here. Absent data
// stays null, where the user centre's would become an empty object.
TEST_F(ApiTest, PaymentRepliesAreValidatedAsAgreed) {
  const std::vector<ReplyCase> cases = {
      {200, R"({"code":0,"data":{"order_no":"A1"}})", Json::parse(R"({"order_no":"A1"})"), "", ""},
      {200, R"({"code":0})", Json(nullptr), "", ""},
      {200, R"({"code":7,"msg":""})", std::nullopt, "支付请求失败", "PAYMENT_ERROR"},
      {200, R"({"code":7,"msg":"商品已下架"})", std::nullopt, "商品已下架", "PAYMENT_ERROR"},
      {200, R"({"code":"OK","data":1})", std::nullopt, "支付请求失败", "PAYMENT_ERROR"},
      {500, R"({"code":0,"data":1})", std::nullopt, "支付请求失败", "PAYMENT_ERROR"},
      {502, "<html>bad gateway</html>", std::nullopt, not_json(502), "INVALID_RESPONSE"},
      {200, R"({"msg":"x"})", std::nullopt, bad_format(200), "INVALID_RESPONSE"},
  };
  // The payment centre answers each case in turn on "goods/list".
  std::atomic<std::size_t> next{0};
  server.on("POST", "/pay/payment/goods/list", [&](const httplib::Request&, httplib::Response& response) {
    // The operation name is fixed, so the row cannot be put in the path, and a counter picks it
    // instead. This relies on one request per row in table order: a repeated request would shift
    // all later rows. The counter is atomic because handlers run outside the test's thread.
    const auto& c = cases.at(next++);
    response.status = c.status;
    // The HTML row is labelled as JSON too, so its rejection has to come from the body.
    response.set_content(c.body, "application/json");
  });
  auto api = client();
  const std::string url = server.url() + "/pay/payment/goods/list";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    if (c.data) {
      EXPECT_EQ(api->payment("goods/list"), *c.data);
      continue;
    }
    auto failure = failure_of([&] { api->payment("goods/list"); });
    EXPECT_EQ(failure.message, with_url(c.message, url));
    EXPECT_EQ(failure.code, c.code);
  }
  auto request = server.requests().at(0);
  EXPECT_EQ(request.header("Authorization"), TOKEN);  // the token itself, no "Bearer"
  EXPECT_EQ(request.header("System"), "dub_loom");
  EXPECT_EQ(request.header("X-Platform"), "web");
  EXPECT_EQ(request.header("Accept"), "application/json");
  // A payment call given no body still sends an empty JSON object.
  EXPECT_EQ(request.body, "{}");
}

// Operation names must match exactly: other letter case, an empty name, or an allowed name with a
// path tacked on are all refused. The client has a token here, so the refusal cannot come from the
// login check.
TEST_F(ApiTest, PaymentRefusesOtherOperationsBeforeSending) {
  auto api = client();
  for (const char* operation : {"order/cancel", "goods/list/../refund", "", "GOODS/LIST"}) {
    auto failure = failure_of([&] { api->payment(operation); });
    EXPECT_EQ(failure.message, "不支持的支付操作");
    EXPECT_EQ(failure.code, "CLIENT_ERROR");
  }
  EXPECT_EQ(server.request_count(), 0u);
}

// The calls below and the rows of `expected` are in the same order and are compared by index, so a
// new call needs its row at the same place.
TEST_F(ApiTest, RequestHelpersSendTheAgreedPathsHeadersAndBodies) {
  server.on("GET", "/v1/tasks/.*", [](const httplib::Request&, httplib::Response& response) {
    response.set_content(R"({"code":"OK","data":{"children":[]}})", "application/json");
  });
  server.reply("POST", "/v1/.*", 200, R"({"code":"OK","data":{"result":{}}})");
  server.reply("PUT", "/v1/.*", 200, R"({"code":"OK","data":null})");
  server.reply("DELETE", "/v1/.*", 200, R"({"code":"OK","data":{"deleted":true}})");
  auto api = client();
  EXPECT_EQ(api->task(TASK), Json::parse(R"({"children":[]})"));
  // The Chinese key and value check that text outside ASCII survives the trip in the body.
  Json body = Json::parse(R"({"artifact":"vocals","upload_id":"u-1","名":"中文"})");
  api->child_call(TASK, STEP, "upload-complete", &body);
  api->artifacts(TASK, STEP);
  // Both fields are used up by the request itself: "endpoint" ends the path, giving
  // "/steps/audio-separation", and "child_id" goes into X-Child-Id. The body is therefore expected
  // to be empty.
  api->start(TASK, Json{{"child_id", STEP}, {"endpoint", "audio-separation"}});
  Json language{{"target_language", "en"}};
  api->call("PUT", std::string("/v1/tasks/") + TASK + "/target-language", TASK, STEP, &language);
  EXPECT_EQ(api->call("DELETE", std::string("/v1/tasks/") + TASK, TASK), Json::parse(R"({"deleted":true})"));

  auto requests = server.requests();
  // ASSERT rather than EXPECT, since the loop below indexes the six rows by request number.
  ASSERT_EQ(requests.size(), 6u);
  const std::string task_path = std::string("/v1/tasks/") + TASK;
  struct Expected {
    const char* method;
    std::string path;
    // True where the call names STEP; false where the client has to make up a child id itself.
    bool step_header;
    std::string body;
  } expected[] = {
      {"GET", task_path, false, ""},
      {"POST", task_path + "/children/" + STEP + "/upload-complete", true, body.dump()},
      {"GET", task_path + "/children/" + STEP + "/artifacts", true, ""},
      {"POST", task_path + "/steps/audio-separation", true, ""},
      {"PUT", task_path + "/target-language", true, language.dump()},
      {"DELETE", task_path, false, ""},
  };
  for (std::size_t i = 0; i < requests.size(); ++i) {
    const auto& r = requests[i];
    SCOPED_TRACE(expected[i].path);
    EXPECT_EQ(r.method, expected[i].method);
    EXPECT_EQ(r.path, expected[i].path);
    EXPECT_EQ(r.header("Authorization"), "Bearer " + TOKEN);
    EXPECT_EQ(r.header("Accept"), "application/json");
    EXPECT_EQ(r.header("X-Task-Id"), TASK);
    if (expected[i].step_header) {
      EXPECT_EQ(r.header("X-Child-Id"), STEP);
    } else {
      // Without a step the header is still sent, with a generated id that identifier() accepts and
      // returns unchanged.
      EXPECT_NE(r.header("X-Child-Id"), STEP);
      EXPECT_EQ(dubloom::identifier(r.header("X-Child-Id")), r.header("X-Child-Id"));
    }
    if (expected[i].body.empty()) {
      EXPECT_EQ(r.body, "");
      EXPECT_FALSE(r.has_header("Content-Type"));
      // A request without a body may either omit Content-Length or state it as 0.
      EXPECT_TRUE(!r.has_header("Content-Length") || r.header("Content-Length") == "0");
    } else {
      // Compared as parsed JSON, so key order and spacing do not matter.
      EXPECT_EQ(Json::parse(r.body), Json::parse(expected[i].body));
      EXPECT_EQ(r.header("Content-Type"), "application/json");
    }
  }
}

TEST_F(ApiTest, CallsWithoutIdsSendFreshDistinctIdentifiers) {
  server.reply("GET", "/v1/user/profile", 200, R"({"code":"OK","data":{"user_id":1}})");
  auto api = client();
  api->call("GET", "/v1/user/profile");
  // Empty ids count as not given, and must not go out as empty headers.
  api->call("GET", "/v1/user/profile", "", "");
  std::set<std::string> seen;
  for (const auto& request : server.requests()) {
    for (const char* header : {"X-Task-Id", "X-Child-Id"}) {
      const std::string id = request.header(header);
      EXPECT_EQ(dubloom::identifier(id), id) << header;
      // In the 8-4-4-4-12 layout the third group starts at index 8 + 1 + 4 + 1 = 14, and its first
      // digit is the version.
      EXPECT_EQ(id[14], '4') << "version 4 UUID expected: " << id;
      seen.insert(id);
    }
  }
  // Two requests with two ids each give four different values, so nothing is shared within a
  // request or between requests.
  EXPECT_EQ(seen.size(), 4u);
}

TEST_F(ApiTest, PaymentSendsFreshDistinctIdentifiers) {
  server.reply("POST", "/pay/payment/.*", 200, R"({"code":0,"data":{}})");
  auto api = client();
  Json order{{"goods_id", 3}};
  api->payment("order/create", &order);
  api->payment("order/info", &order);
  std::set<std::string> seen;
  for (const auto& request : server.requests()) {
    // The caller's body arrives unchanged: the generated ids travel in headers only.
    EXPECT_EQ(Json::parse(request.body), order);
    for (const char* header : {"X-Task-Id", "X-Child-Id"}) {
      EXPECT_EQ(dubloom::identifier(request.header(header)), request.header(header));
      seen.insert(request.header(header));
    }
  }
  EXPECT_EQ(seen.size(), 4u);
}

// Header order as it goes over the wire (plain HTTP; the order does not depend on TLS).
TEST(ApiHeaders, GoInTheAgreedOrder) {
  // Keeps the wanted names in the order they arrived and drops the others, such as Host. Comparing
  // the result with the wanted list thus checks presence, order and the absence of duplicates at
  // once.
  auto position_order = [](const RawHttpServer::Request& request, std::vector<std::string> wanted) {
    auto names = request.header_names();
    std::vector<std::string> seen;
    for (const auto& name : names) {
      if (std::find(wanted.begin(), wanted.end(), name) != wanted.end()) seen.push_back(name);
    }
    return seen;
  };
  {
    RawHttpServer business(200, R"({"code":"OK","data":null})");
    ScopedEnv api_url("DUBLOOM_API_URL", business.url());
    API api(TOKEN);
    Json body{{"upload_id", "x"}};
    api.call("POST", "/v1/tasks/" + std::string(TASK) + "/reserve", TASK, STEP, &body);
    api.call("GET", "/v1/languages");
    auto requests = business.requests();
    ASSERT_EQ(requests.size(), 2u);
    const std::vector<std::string> names = {"Authorization", "X-Task-Id", "X-Child-Id", "Accept", "Content-Type"};
    EXPECT_EQ(position_order(requests[0], names), names);
    // The GET has no body and so no Content-Type, while the order of the rest is unchanged.
    EXPECT_EQ(position_order(requests[1], names),
              (std::vector<std::string>{"Authorization", "X-Task-Id", "X-Child-Id", "Accept"}));
    EXPECT_EQ(requests[0].request_line, "POST /v1/tasks/" + std::string(TASK) + "/reserve HTTP/1.1");
    for (const auto& request : requests) {
      for (const auto& [name, value] : request.headers) {
        EXPECT_NE(name, "Expect");
        // X-Platform belongs to user centre and payment requests, not to business ones.
        EXPECT_NE(name, "X-Platform");
      }
    }
  }
  {
    RawHttpServer payment(200, R"({"code":0,"data":null})");
    Transport transport;
    transport.payment_base = payment.url();
    API api(TOKEN, transport);
    api.payment("goods/list");
    auto requests = payment.requests();
    ASSERT_EQ(requests.size(), 1u);
    const std::vector<std::string> names = {"Authorization", "System",     "X-Platform", "Accept",
                                            "X-Task-Id",     "X-Child-Id", "Content-Type"};
    EXPECT_EQ(position_order(requests[0], names), names);
    // The client adds "/payment/" to the base itself, and an operation is given without it.
    EXPECT_EQ(requests[0].request_line, "POST /payment/goods/list HTTP/1.1");
  }
}

// A followed redirect could repeat a payment request at another address, so payment replies are
// taken as they come. Business calls go on to the new location.
TEST_F(ApiTest, BusinessFollowsRedirectsButPaymentTakesThemAsTheReply) {
  server.on("GET", "/v1/old", [](const httplib::Request&, httplib::Response& response) {
    response.set_redirect("/v1/new");
  });
  server.reply("GET", "/v1/new", 200, R"({"code":"OK","data":"moved"})");
  server.on("POST", "/pay/payment/order/create", [](const httplib::Request&, httplib::Response& response) {
    // The 307 carries a valid envelope, which is accepted as the answer: code 0 yields the data
    // although the status is not 200.
    response.set_redirect("/pay/payment/order/elsewhere", 307);
    response.set_content(R"({"code":0,"data":"redirect answer"})", "application/json");
  });
  server.on("POST", "/pay/payment/order/info", [](const httplib::Request&, httplib::Response& response) {
    // With an HTML body the redirect fails as any reply that is not JSON would, reporting status
    // 302 and the address first asked for.
    response.set_redirect("/pay/payment/order/elsewhere", 302);
    response.set_content("<html>moved</html>", "text/html");
  });
  auto api = client();
  EXPECT_EQ(api->call("GET", "/v1/old"), Json("moved"));
  EXPECT_EQ(api->payment("order/create"), Json("redirect answer"));
  auto failure = failure_of([&] { api->payment("order/info"); });
  EXPECT_EQ(failure.message, with_url(not_json(302), server.url() + "/pay/payment/order/info"));
  std::vector<std::string> paths;
  for (const auto& request : server.requests()) paths.push_back(request.path);
  // "/pay/payment/order/elsewhere" is missing from the list, so neither payment redirect was
  // followed.
  EXPECT_EQ(paths, (std::vector<std::string>{"/v1/old", "/v1/new", "/pay/payment/order/create",
                                             "/pay/payment/order/info"}));
}

TEST_F(ApiTest, SlowButMovingRepliesAreNotCutOff) {
  // A reply that keeps trickling in for longer than the stall limit is still received whole.
  server.on("GET", "/v1/trickle", [](const httplib::Request&, httplib::Response& response) {
    response.set_chunked_content_provider("application/json", [](size_t, httplib::DataSink& sink) {
      const std::string pieces[] = {R"({"code":)", R"("OK",)", R"("data":)", R"("slow")", "}"};
      // Five pieces, each followed by 700 ms, take about 3.5 seconds in all. That exceeds the 2
      // second limit set below, yet no single pause does, so the limit must apply to silence and
      // not to the whole transfer.
      for (const auto& piece : pieces) {
        sink.write(piece.data(), piece.size());
        std::this_thread::sleep_for(std::chrono::milliseconds(700));
      }
      sink.done();
      return true;
    });
  });
  auto api = client(TOKEN, 2);
  EXPECT_EQ(api->call("GET", "/v1/trickle"), Json("slow"));
}

// Nobody listens on the port, so each call fails on connecting and the plain HTTP address plays no
// part in the result.
TEST(ApiTransport, RefusedConnectionsFailWithEachProtocolsMessage) {
  const std::string base = "http://127.0.0.1:" + std::to_string(closed_port());
  // The extra slash is dropped: the expected messages join `base` and the path with a single one.
  ScopedEnv api_url("DUBLOOM_API_URL", base + "/");
  ScopedEnv auth_url("DUBLOOM_AUTH_URL", base);
  Transport transport;
  transport.payment_base = base;
  API api(TOKEN, transport);
  // Business messages name the full address, query included, while the user centre and payment
  // messages leave it out. Only order/create warns that an order may exist.
  const struct {
    std::function<void()> request;
    std::string message;
    std::string code;
  } cases[] = {
      {[&] { api.call("GET", "/v1/tasks?page=2"); }, "业务服务连接失败：" + base + "/v1/tasks?page=2。请检查服务是否启动。",
       "NETWORK_ERROR"},
      {[&] { api.task(TASK); }, "业务服务连接失败：" + base + "/v1/tasks/" + TASK + "。请检查服务是否启动。",
       "NETWORK_ERROR"},
      {[&] { api.auth("/ucenter/login/wx/code", Json{{"src", 2}}); }, "用户中心连接失败，请检查网络后重试",
       "NETWORK_ERROR"},
      {[&] { api.payment("order/create"); }, "下单响应未收到，订单可能已创建。请勿重复支付，稍后再试。",
       "PAYMENT_NETWORK_ERROR"},
      {[&] { api.payment("goods/list"); }, "支付中心连接失败，请稍后重试", "PAYMENT_NETWORK_ERROR"},
  };
  for (const auto& c : cases) {
    auto failure = failure_of(c.request);
    EXPECT_EQ(failure.message, c.message);
    EXPECT_EQ(failure.code, c.code);
  }
}

TEST_F(ApiTest, BaseUrlsLoseTrailingSlashes) {
  server.reply("GET", "/v1/languages", 200, R"({"code":"OK","data":["en"]})");
  server.reply("POST", "/auth/ucenter/login/wx/code", 200, R"({"code":0,"data":{"code":"c"}})");
  client();  // starts the server and trusts its authority
  // These stand in for the values client() set. As locals they are undone before the fixture
  // restores its own, so the variables unwind in reverse order.
  ScopedEnv api_url("DUBLOOM_API_URL", server.url() + "///");
  ScopedEnv auth_url("DUBLOOM_AUTH_URL", server.url() + "/auth/");
  Transport transport;
  transport.payment_base = server.url() + "/pay//";
  API api(TOKEN, transport);
  EXPECT_EQ(api.base(), server.url());
  EXPECT_EQ(api.auth_base(), server.url() + "/auth");
  EXPECT_EQ(api.transport().payment_base, server.url() + "/pay");
  EXPECT_EQ(api.call("GET", "/v1/languages"), Json::parse(R"(["en"])"));
  EXPECT_EQ(api.auth("/ucenter/login/wx/code", Json{{"src", 2}}), Json::parse(R"({"code":"c"})"));
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  // The request target shows the joined address as sent: a slash left on the base would appear as
  // a doubled one here.
  EXPECT_EQ(requests[0].target, "/v1/languages");
  EXPECT_EQ(requests[1].target, "/auth/ucenter/login/wx/code");
}

TEST(ApiDefaults, BuiltInAddressesAreHttps) {
  // std::nullopt removes the variable for the test, so values from the developer's shell cannot
  // hide the defaults.
  ScopedEnv api_url("DUBLOOM_API_URL", std::nullopt);
  ScopedEnv auth_url("DUBLOOM_AUTH_URL", std::nullopt);
  API api;
  EXPECT_EQ(api.base(), dubloom::api::DEFAULT_API_URL);
  EXPECT_EQ(api.auth_base(), dubloom::api::DEFAULT_AUTH_URL);
  EXPECT_EQ(api.transport().payment_base, dubloom::api::PAYMENT_URL);
  for (const std::string& url : {api.base(), api.auth_base(), api.transport().payment_base}) {
    EXPECT_EQ(url.rfind("https://", 0), 0u) << url;
    // Paths begin with a slash, so a default ending in one would double it.
    EXPECT_NE(url.back(), '/');
  }
  // Pins the default limits: 10 seconds to connect, then 90 seconds of reading for business calls
  // and 30 for the short ones.
  EXPECT_EQ(api.transport().connect_timeout_ms, 10000);
  EXPECT_EQ(api.transport().business_read_seconds, 90);
  EXPECT_EQ(api.transport().short_read_seconds, 30);
  EXPECT_FALSE(api.has_token());
}

TEST_F(ApiTest, UntrustedCertificatesAreRefused) {
  server.reply("GET", "/v1/languages", 200, R"({"code":"OK","data":[]})");
  server.reply("POST", "/auth/x", 200, R"({"code":0})");
  server.reply("POST", "/pay/payment/goods/list", 200, R"({"code":0})");
  // Called for its effects: it starts the server and points the address variables at it. The
  // client it returns is dropped at once.
  client();
  {
    // Neither trust variable: the test authority is unknown, so nothing is accepted.
    ScopedEnv cert_file("SSL_CERT_FILE", std::nullopt);
    ScopedEnv bundle("CURL_CA_BUNDLE", std::nullopt);
    Transport transport;
    transport.payment_base = server.url() + "/pay";
    API api(TOKEN, transport);
    // A failed certificate check is reported like any other lost connection, with the code of the
    // protocol in use.
    EXPECT_EQ(failure_of([&] { api.call("GET", "/v1/languages"); }).code, "NETWORK_ERROR");
    EXPECT_EQ(failure_of([&] { api.auth("/x", Json::object()); }).code, "NETWORK_ERROR");
    EXPECT_EQ(failure_of([&] { api.payment("goods/list"); }).code, "PAYMENT_NETWORK_ERROR");
  }
  {
    // The other standard variable names the anchor just as well.
    ScopedEnv cert_file("SSL_CERT_FILE", std::nullopt);
    ScopedEnv bundle("CURL_CA_BUNDLE", server.ca_file().string());
    API api(TOKEN);
    EXPECT_EQ(api.call("GET", "/v1/languages"), Json::array());
  }
  // Only the call made with the right anchor got through; the three refused ones ended before any
  // request was sent.
  EXPECT_EQ(server.request_count(), 1u);
}

TEST_F(ApiTest, TokensWithLineBreaksAreNeverSent) {
  // Sent as it stands, the line break would end the Authorization header and turn the remainder
  // into a header of its own.
  auto api = client(TOKEN + "\r\nX-Injected: 1");
  // This is std::invalid_argument and not ClientError, so failure_of, which catches only the
  // latter, cannot be used here.
  EXPECT_THROW(api->call("GET", "/v1/user/profile"), std::invalid_argument);
  EXPECT_THROW(api->payment("goods/list"), std::invalid_argument);
  // The call is repeated to read the exception's text, which must not give the token away. That it
  // throws at all is checked above.
  try {
    api->call("GET", "/v1/user/profile");
  } catch (const std::exception& error) {
    EXPECT_EQ(std::string(error.what()).find(TOKEN), std::string::npos);
  }
  EXPECT_EQ(server.request_count(), 0u);
}

// _response checks only what the protocols share: the body is a JSON object with a "code" key.
// Status and the code's value are left to the callers, so a 500 with a null code passes.
TEST(ApiResponse, ValidatesTheSharedEnvelope) {
  const std::string url = "https://example.invalid/x";
  EXPECT_EQ(API::_response(Reply{200, R"({"code":"OK","data":1})"}, url), Json::parse(R"({"code":"OK","data":1})"));
  EXPECT_EQ(API::_response(Reply{500, R"({"code":null})"}, url)["code"], Json(nullptr));
  // Bytes that are not valid UTF-8 count as not JSON, and the message still carries the status and
  // the address.
  auto failure = failure_of([&] { API::_response(Reply{418, "\xff\xfe"}, url); });
  EXPECT_EQ(failure.message, with_url(not_json(418), url));
  // "null" is valid JSON but no object, so it gets the format message instead of the one for
  // unreadable bodies.
  failure = failure_of([&] { API::_response(Reply{200, "null"}, url); });
  EXPECT_EQ(failure.message, with_url(bad_format(200), url));
}
