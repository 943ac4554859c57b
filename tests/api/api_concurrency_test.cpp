// One client used from many threads at once while its token is emptied: every request reads
// the token once, whole, and no request sees another's identifiers or reply.
#include "api/api.hpp"

#include "common/identifier.hpp"
#include "support/https_server.hpp"
#include "support/testing.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using dubloom::ClientError;
using dubloom::Json;
using dubloom::api::API;
using dubloom::testing::ScopedEnv;
using dubloom::testing::TestServer;

TEST(ApiConcurrency, ParallelRequestsStayApartWhileTheTokenIsEmptied) {
  const std::string token = "tok-concurrent-51d2";
  TestServer server;
  server.on("GET", "/v1/echo", [](const httplib::Request& request, httplib::Response& response) {
    Json reply{{"code", "OK"},
               {"data", {{"task", request.get_header_value("X-Task-Id")},
                         {"authorization", request.get_header_value("Authorization")}}}};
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
        started++;
        try {
          Json data = api.call("GET", "/v1/echo", task);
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
  api.set_token("");
  for (auto& thread : threads) thread.join();

  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(succeeded + refused, THREADS * REQUESTS);
  EXPECT_GT(succeeded.load(), 0);
  EXPECT_GT(refused.load(), 0);
  EXPECT_EQ(server.request_count(), static_cast<std::size_t>(succeeded.load()));
  for (const auto& request : server.requests()) EXPECT_EQ(request.header("Authorization"), "Bearer " + token);
}
