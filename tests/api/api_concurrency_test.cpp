// One client used from many threads at once: while its token is emptied every request reads
// the token once, whole, and no request sees another's identifiers or reply; stalled requests
// each time out on their own.
#include "api/api.hpp"

#include "api/api_fixture.hpp"
#include "common/identifier.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <thread>

using dubloom::ClientError;
using dubloom::Json;
using dubloom::api::API;
using dubloom::testing::ScopedEnv;
using dubloom::testing::TestServer;
using namespace dubloom::api_testing;

// Eight threads send 12 requests each, 96 in all, through one client. Each request must end as a
// success carrying its own task id and the whole token, or as a refusal made before sending.
TEST(ApiConcurrency, ParallelRequestsStayApartWhileTheTokenIsEmptied) {
  const std::string token = "tok-concurrent-51d2";
  TestServer server;
  server.on("GET", "/v1/echo", [](const httplib::Request& request, httplib::Response& response) {
    // The reply echoes the identifying headers, so a thread can tell whether it got the answer to
    // its own request.
    Json reply{{"code", "OK"},
               {"data", {{"task", request.get_header_value("X-Task-Id")},
                         {"authorization", request.get_header_value("Authorization")}}}};
    // The short delay makes requests overlap and leaves some still to come when the token is
    // emptied.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    response.set_content(reply.dump(), "application/json");
  });
  server.start();
  ScopedEnv trust("SSL_CERT_FILE", server.ca_file().string());
  ScopedEnv api_url("DUBLOOM_API_URL", server.url());
  API api(token);

  constexpr int THREADS = 8;
  constexpr int REQUESTS = 12;
  std::atomic<int> succeeded{0}, refused{0}, wrong{0};
  std::atomic<int> started{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < REQUESTS; ++i) {
        const std::string task = dubloom::fresh_identifier();
        // Counted before the call, so the main thread's wait also ends when requests are refused
        // or fail.
        started++;
        try {
          Json data = api.call("GET", "/v1/echo", task);
          // A mismatch counts as wrong and also as succeeded, so the sum below still adds up and
          // only the check on wrong reports it.
          if (data["task"] != task || data["authorization"] != "Bearer " + token) wrong++;
          succeeded++;
        } catch (const ClientError& error) {
          if (error.code() == "UNAUTHORIZED" && error.message() == "请先登录") refused++;
          else wrong++;
        }
      }
    });
  }
  while (started < THREADS * REQUESTS / 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // At least 48 of the 96 requests have begun by now, and the rest run against an emptied token.
  api.set_token("");
  for (auto& thread : threads) thread.join();

  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(succeeded + refused, THREADS * REQUESTS);
  EXPECT_GT(succeeded.load(), 0);
  EXPECT_GT(refused.load(), 0);
  // Refused requests never reached the server, so its count equals the successes alone.
  EXPECT_EQ(server.request_count(), static_cast<std::size_t>(succeeded.load()));
  for (const auto& request : server.requests()) EXPECT_EQ(request.header("Authorization"), "Bearer " + token);
}

// Two different messages are expected from the payment centre: a lost answer to order/create may
// hide an order that exists, so that text warns against paying again.
TEST_F(ApiTest, StalledRepliesTimeOutWithEachProtocolsMessage) {
  for (const char* pattern : {"/v1/slow", "/auth/slow", "/pay/payment/order/create", "/pay/payment/order/info"}) {
    server.on(std::string(pattern) == "/v1/slow" ? "GET" : "POST", pattern,
              [this](const httplib::Request&, httplib::Response& response) {
                // The 20 second hold far outlasts the client's 1 second stall limit, so the
                // time-out comes first.
                server.hold(std::chrono::seconds(20));
                response.set_content(R"({"code":"OK"})", "application/json");
              });
  }
  auto api = client(TOKEN, 1);
  const struct {
    std::function<void()> request;
    std::string message;
    std::string code;
  } cases[] = {
      {[&] { api->call("GET", "/v1/slow"); }, "业务服务连接失败：" + server.url() + "/v1/slow。请检查服务是否启动。",
       "NETWORK_ERROR"},
      {[&] { api->auth("/slow", Json::object()); }, "用户中心连接失败，请检查网络后重试", "NETWORK_ERROR"},
      {[&] { api->payment("order/create"); }, "下单响应未收到，订单可能已创建。请勿重复支付，稍后再试。",
       "PAYMENT_NETWORK_ERROR"},
      {[&] { api->payment("order/info"); }, "支付中心连接失败，请稍后重试", "PAYMENT_NETWORK_ERROR"},
  };
  // All at once: each waits out its own stall limit.
  std::vector<std::future<Failure>> failures;
  // Each task borrows its case by reference, which holds because the array outlives the futures
  // read below.
  for (const auto& c : cases) failures.push_back(std::async(std::launch::async, [&c] { return failure_of(c.request); }));
  for (std::size_t i = 0; i < failures.size(); ++i) {
    auto failure = failures[i].get();
    EXPECT_EQ(failure.message, cases[i].message);
    EXPECT_EQ(failure.code, cases[i].code);
    EXPECT_EQ(failure.message.find(TOKEN), std::string::npos);
  }
  EXPECT_EQ(server.request_count(), 4u);  // each sent exactly once: no retry
}
