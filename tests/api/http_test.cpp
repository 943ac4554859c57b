// The libcurl exchange below the cloud client: streamed bodies, early stop, final headers.
#include "api/http.hpp"

#include "support/https_server.hpp"

#include <gtest/gtest.h>

using dubloom::api::HttpRequest;
using dubloom::api::perform;
using dubloom::testing::TestServer;

namespace {

// Both tests reach their server through this request. Trusting the server's own CA file lets the
// TLS handshake verify, and the redirect test depends on follow_redirects being on.
HttpRequest request_to(const TestServer& server, const std::string& path) {
  HttpRequest request;
  request.url = server.url() + path;
  request.ca_file = server.ca_file().string();
  request.follow_redirects = true;
  return request;
}

}  // namespace

TEST(HttpExchange, StreamsTheBodyWithTheStatusAndKeepsTheFinalHeaders) {
  TestServer server;
  server.on("GET", "/start", [](const httplib::Request&, httplib::Response& response) {
    response.set_header("X-Hop", "first");
    response.set_redirect("/file");
  });
  server.on("GET", "/file", [](const httplib::Request&, httplib::Response& response) {
    response.set_header("ETag", "\"abc\"");
    response.set_content(std::string(300000, 'x'), "application/octet-stream");
  });
  server.start();
  auto request = request_to(server, "/start");
  std::size_t received = 0;
  long seen_status = 0;
  // One body may arrive in many calls, so sizes are added up while the status keeps the value of
  // the last call. Returning true asks for more data. The total must be exactly 300000, so bytes
  // from the redirect hop would show up as an excess.
  request.sink = [&](long status, const char*, std::size_t size) {
    seen_status = status;
    received += size;
    return true;
  };
  auto reply = perform(request);
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(seen_status, 200);
  EXPECT_EQ(received, 300000u);
  // With a sink set, the bytes go to the sink and are not also collected in the reply.
  EXPECT_TRUE(reply.body.empty());
  bool etag = false;
  for (const auto& [name, value] : reply.headers) {
    EXPECT_NE(name, "X-Hop");  // the redirect's own headers are gone
    if (name == "ETag") etag = value == "\"abc\"";
  }
  EXPECT_TRUE(etag);
}

TEST(HttpExchange, SinkStopsTheTransferWithoutFailing) {
  TestServer server;
  server.reply("GET", "/big", 403, std::string(200000, 'e'), "text/plain");
  server.start();
  auto request = request_to(server, "/big");
  int calls = 0;
  request.sink = [&](long status, const char*, std::size_t) {
    ++calls;
    // The status is already known at the first chunk, so 403 returns false at once. perform() must
    // then return normally with that status, and the count of 1 proves no chunk follows the
    // refusal.
    return status < 400;  // an error body is not wanted
  };
  auto reply = perform(request);
  EXPECT_EQ(reply.status, 403);
  EXPECT_EQ(calls, 1);
}
