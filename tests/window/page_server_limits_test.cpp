// The page server's limits: oversized or endless request heads, bodies, slow and idle
// connections and range lists are answered with their status, and the page stays reachable.
#include "platform/webview.hpp"
#include "support/testing.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <string>
#include <vector>

namespace {

using dubloom::platform::PageServer;
using dubloom::testing::TempDir;
using dubloom::testing::write_file;

class PageServerLimits : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file(tmp.path() / "index.html", "<title>DubLoom</title>");
    write_file(tmp.path() / "clip.bin", std::string(8192, 'c'));
    server = std::make_unique<PageServer>(tmp.path());
    server->start();
  }

  int connect_to() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(server->port()));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    return fd;
  }

  // Sends the bytes (as far as the server takes them) and returns the whole answer.
  std::string exchange(const std::string& request) {
    const int fd = connect_to();
    std::size_t sent = 0;
    while (sent < request.size()) {
      const ssize_t n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;  // the server has answered and closed
      sent += static_cast<std::size_t>(n);
    }
    std::string reply = read_all(fd);
    close(fd);
    return reply;
  }

  static std::string read_all(int fd) {
    std::string reply;
    char buffer[4096];
    for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) reply.append(buffer, static_cast<std::size_t>(n));
    return reply;
  }

  static std::string status_of(const std::string& reply) { return reply.substr(0, reply.find("\r\n")); }

  TempDir tmp;
  std::unique_ptr<PageServer> server;
};

const std::string GET = "GET /index.html HTTP/1.1\r\nHost: 127.0.0.1\r\n";

TEST_F(PageServerLimits, OversizedHeadsAndBodiesAreRefused) {
  std::string many = GET;
  for (int i = 0; i < 100000; ++i) many += "X-" + std::to_string(i) + ": y\r\n";  // about 1.3 MB
  const struct {
    const char* what;
    std::string request;
    const char* status;
  } cases[] = {
      {"100,000 header lines", many + "\r\n", "HTTP/1.1 431 Request Header Fields Too Large"},
      {"a 20 MB header line", GET + "X: " + std::string(20 << 20, 'y') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large"},
      {"a 20 kB request line", "GET /" + std::string(20000, 'a') + " HTTP/1.1\r\n\r\n", "HTTP/1.1 414 URI Too Long"},
      {"a body", GET + "Content-Length: 5\r\n\r\nhello", "HTTP/1.1 413 Content Too Large"},
      {"a chunked body", GET + "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
       "HTTP/1.1 413 Content Too Large"},
      {"a post", "POST /index.html HTTP/1.1\r\n\r\n", "HTTP/1.1 405 Method Not Allowed"},
      {"no version", "GET /index.html\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"a sound request", GET + "\r\n", "HTTP/1.1 200 OK"},
  };
  for (const auto& c : cases) EXPECT_EQ(status_of(exchange(c.request)), c.status) << c.what;
}

TEST_F(PageServerLimits, OneRangeIsServedAndAListOfRangesRefused) {
  const std::string get = "GET /clip.bin HTTP/1.1\r\nHost: 127.0.0.1\r\nRange: bytes=";
  const std::string one = exchange(get + "100-199\r\n\r\n");
  EXPECT_EQ(status_of(one), "HTTP/1.1 206 Partial Content");
  EXPECT_NE(one.find("Content-Range: bytes 100-199/8192\r\n"), std::string::npos);
  EXPECT_EQ(one.substr(one.find("\r\n\r\n") + 4), std::string(100, 'c'));
  EXPECT_NE(exchange(get + "-10\r\n\r\n").find("Content-Range: bytes 8182-8191/8192"), std::string::npos);
  std::string list = "0-0";
  for (int i = 1; i < 2700; ++i) list += "," + std::to_string(i) + "-" + std::to_string(i + 3000);
  // 2,700 ranges pass the header line limit; three fit in it and are refused as a list.
  const std::string refused = exchange(get + list + "\r\n\r\n");
  EXPECT_EQ(status_of(refused), "HTTP/1.1 431 Request Header Fields Too Large");
  EXPECT_LT(refused.size(), 1000u);
  const std::string three = exchange(get + "0-8191,0-8191,0-8191\r\n\r\n");
  EXPECT_EQ(status_of(three), "HTTP/1.1 416 Range Not Satisfiable");
  EXPECT_NE(three.find("Content-Range: bytes */8192\r\n"), std::string::npos);
  EXPECT_LT(three.size(), 1000u);
  EXPECT_EQ(status_of(exchange(get + "9000-\r\n\r\n")), "HTTP/1.1 416 Range Not Satisfiable");
}

TEST_F(PageServerLimits, SlowAndIdleConnectionsTimeOutAndTheirNumberIsBounded) {
  // A head sent a byte at a time, slower than the request time allows: 408 at the limit.
  const auto started = std::chrono::steady_clock::now();
  const int slow = connect_to();
  std::string reply;
  for (char c : GET) {
    if (send(slow, &c, 1, MSG_NOSIGNAL) != 1) break;
    pollfd entry{slow, POLLIN, 0};
    if (poll(&entry, 1, 500) > 0) break;  // answered
  }
  reply = read_all(slow);
  close(slow);
  EXPECT_EQ(status_of(reply), "HTTP/1.1 408 Request Timeout");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(15));

  // Idle connections fill the server: one more is told 503 at once, not left waiting.
  std::vector<int> idle;
  for (int i = 0; i < 32; ++i) idle.push_back(connect_to());
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(status_of(exchange(GET + "\r\n")), "HTTP/1.1 503 Service Unavailable");
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(2));
  // Once they have timed out, the page is served again.
  for (const int fd : idle) {
    EXPECT_EQ(status_of(read_all(fd)), "HTTP/1.1 408 Request Timeout");
    close(fd);
  }
  EXPECT_EQ(status_of(exchange(GET + "\r\n")), "HTTP/1.1 200 OK");
}

}  // namespace
