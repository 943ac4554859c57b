// The loopback test servers themselves: TLS with the test authority, capture, raw heads.
#include "support/https_server.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using dubloom::testing::RawHttpServer;
using dubloom::testing::TestServer;

TEST(TestServer, ServesHttpsWithTheTestAuthorityAndCapturesRequests) {
  TestServer server;
  server.reply("POST", "/echo", 201, R"({"ok":true})");
  server.start();
  httplib::SSLClient client("127.0.0.1", server.port());
  // The server's certificate comes from the test authority, so verification on the next line needs
  // this CA file to succeed.
  client.set_ca_cert_path(server.ca_file().c_str());
  client.enable_server_certificate_verification(true);
  auto reply = client.Post("/echo?x=1", {{"X-Test", "one"}}, "{}", "application/json");
  ASSERT_TRUE(reply) << httplib::to_string(reply.error());
  EXPECT_EQ(reply->status, 201);
  EXPECT_EQ(reply->body, R"({"ok":true})");
  // No handler is registered for this path. The 404 must still be captured, as the second of the
  // two requests checked below.
  auto missing = client.Get("/nowhere");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);

  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].path, "/echo");
  EXPECT_EQ(requests[0].target, "/echo?x=1");
  // The header was sent as X-Test, so the lookup must ignore case.
  EXPECT_EQ(requests[0].header("x-test"), "one");
  EXPECT_EQ(requests[0].body, "{}");
  EXPECT_EQ(requests[1].path, "/nowhere");
  server.stop();
}

TEST(TestServer, StopReleasesHeldHandlers) {
  TestServer server(TestServer::Scheme::http);
  server.on("GET", "/stall", [&](const httplib::Request&, httplib::Response& response) {
    // The hold is three times the 10 s bound checked at the end, so the test fails if stop()
    // merely waits for the hold to run out.
    server.hold(std::chrono::seconds(30));
    response.set_content("late", "text/plain");
  });
  server.start();
  // Get() blocks while the handler is held, so it runs on its own thread. Its result is ignored
  // because stopping the server may cut the reply off.
  std::thread caller([&] {
    httplib::Client client("127.0.0.1", server.port());
    client.Get("/stall");
  });
  while (server.request_count() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The clock starts only after the server has counted the request, so the time measured is that
  // of stopping with a call in flight.
  auto begun = std::chrono::steady_clock::now();
  server.stop();
  // Joining comes after stop(), which frees the caller; in the opposite order the join would sit
  // through the hold.
  caller.join();
  EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(10));
}

// Sends the bytes over a fresh loopback connection and returns everything the server answers.
static std::string exchange(int port, const std::string& bytes) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return "";
  }
  // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise SIGPIPE
  // would end the whole test process.
  send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  std::string answer;
  char buffer[1024];
  // Reads until recv returns 0 or an error, so the server has to close the connection after its
  // answer or this loop blocks.
  for (ssize_t n; (n = recv(fd, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, static_cast<size_t>(n));
  close(fd);
  return answer;
}

TEST(RawHttpServer, KeepsHeaderOrderSpellingAndBody) {
  RawHttpServer server(202, "hello", {{"Content-Type", "text/plain"}});
  // The request is written by hand because an HTTP client would choose its own header order and
  // spelling. Content-Length matches the five bytes of "body!".
  auto answer = exchange(server.port(),
                         "POST /raw?q=1 HTTP/1.1\r\nHost: x\r\nZeta: 1\r\nalpha:  2\r\n"
                         "Content-Length: 5\r\n\r\nbody!");
  // Searching backwards from position 0 can match only at the very start, which makes this a
  // prefix test.
  EXPECT_EQ(answer.rfind("HTTP/1.1 202 ", 0), 0u) << answer;
  EXPECT_NE(answer.find("\r\n\r\nhello"), std::string::npos) << answer;
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].request_line, "POST /raw?q=1 HTTP/1.1");
  EXPECT_EQ(requests[0].body, "body!");
  EXPECT_EQ(requests[0].header_names(), (std::vector<std::string>{"Host", "Zeta", "alpha", "Content-Length"}));
  // The request has two spaces after "alpha:", so the value is trimmed although the name keeps its
  // spelling.
  EXPECT_EQ(requests[0].headers[2].second, "2");
}
