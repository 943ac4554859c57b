// The built-in page server: only the page directory, only to the loopback interface, and
// within its limits: oversized or endless request heads, bodies, slow and idle connections and
// range lists are answered with their status, and the page stays reachable.
#include "platform/webview.hpp"
#include "support/testing.hpp"
#include "support/slowloris.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

using dubloom::platform::PageServer;
using dubloom::testing::TempDir;
using dubloom::testing::write_file;

class PageServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The page sits one level below the temporary root, so secret.txt at that root is a real file
    // just outside the served directory. A request that escapes by a single ".." would find it,
    // and its body SECRET would show up in the reply.
    page = tmp.path() / "page";
    std::filesystem::create_directories(page / "img");
    write_file(page / "index.html", "<title>DubLoom</title>");
    write_file(page / "style.css", "body{}");
    write_file(page / "app.js", "void 0;");
    write_file(page / "img" / "logo.svg", "<svg/>");
    write_file(page / "clip.bin", std::string(8192, 'c'));
    write_file(tmp.path() / "secret.txt", "SECRET");
    // Two links inside the page lead out of it, one to the file and one to its parent directory.
    // Paths such as /leak.txt and /up/secret.txt contain no "..", so only a check on where the
    // path resolves can refuse them.
    std::filesystem::create_symlink(tmp.path() / "secret.txt", page / "leak.txt");
    std::filesystem::create_directory_symlink(tmp.path(), page / "up");
    server = std::make_unique<PageServer>(page);
    server->start();
  }

  int connect_to() {
    // The caller owns the descriptor and must close it. The connect check is an EXPECT because
    // gtest's ASSERT macros need a void function, so a failed connect is recorded and the test
    // goes on.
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
      // MSG_NOSIGNAL turns a write to a connection the server has closed into an error return.
      // Without it SIGPIPE would end the whole test process, as when a 20 MB header is refused
      // midway.
      const ssize_t n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;  // the server has answered and closed
      sent += static_cast<std::size_t>(n);
    }
    // The reply is read even after a failed send, since the status may already have arrived.
    std::string reply = read_all(fd);
    close(fd);
    return reply;
  }

  static std::string read_all(int fd) {
    std::string reply;
    char buffer[4096];
    // Reading ends at end of stream or on an error, and bytes received before an error are kept.
    // It blocks for as long as the server holds the connection open.
    for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) reply.append(buffer, static_cast<std::size_t>(n));
    return reply;
  }

  // A reply without a line break comes back whole, since find then gives npos, and an empty reply
  // gives an empty status.
  static std::string status_of(const std::string& reply) { return reply.substr(0, reply.find("\r\n")); }

  // The served path of a page path ("/x.css": "/<secret>/x.css").
  std::string at(const std::string& path) const { return server->base() + path.substr(1); }

  // Sends a raw request line, so that nothing normalises the path on the way.
  std::string raw(const std::string& target) {
    return exchange("GET " + at(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  }

  std::string get_line(const std::string& path = "/index.html") const { return "GET " + at(path) + " HTTP/1.1\r\n"; }
  std::string get() const { return get_line() + "Host: 127.0.0.1\r\n"; }

  // Members are destroyed in reverse order, so the server goes before the directory it serves from
  // is removed.
  TempDir tmp;
  std::filesystem::path page;
  std::unique_ptr<PageServer> server;
};

TEST_F(PageServerTest, ServesThePageFilesWithTheirTypes) {
  EXPECT_EQ(server->origin(), "http://127.0.0.1:" + std::to_string(server->port()));
  httplib::Client client("127.0.0.1", server->port());
  const struct {
    const char* path;
    const char* body;
    const char* type;
  } cases[] = {
      {"/", "<title>DubLoom</title>", "text/html; charset=utf-8"},
      {"/index.html", "<title>DubLoom</title>", "text/html; charset=utf-8"},
      {"/style.css", "body{}", "text/css; charset=utf-8"},
      {"/app.js?v=2", "void 0;", "text/javascript; charset=utf-8"},
      {"/img/logo.svg", "<svg/>", "image/svg+xml"},
  };
  for (const auto& c : cases) {
    auto reply = client.Get(at(c.path));
    ASSERT_TRUE(reply) << c.path;
    EXPECT_EQ(reply->status, 200) << c.path;
    EXPECT_EQ(reply->body, c.body) << c.path;
    EXPECT_EQ(reply->get_header_value("Content-Type"), c.type) << c.path;
  }
  EXPECT_EQ(PageServer::content_type("a.WOFF2"), "font/woff2");
  EXPECT_EQ(PageServer::content_type("a.bin"), "application/octet-stream");
}

TEST_F(PageServerTest, RefusesEverythingOutsideThePageDirectory) {
  const char* targets[] = {
      "/../secret.txt",        "/img/../../secret.txt", "/%2e%2e/secret.txt", "/%2E%2E%2Fsecret.txt",
      "/img/%2e%2e/%2e%2e/secret.txt", "/..%2fsecret.txt", "/.%2e/secret.txt", "/..\\secret.txt",
      "/%5c..%5csecret.txt",  "/leak.txt",             "/up/secret.txt",    "/./index.html",
      "/index.html%00.css",   "//etc/passwd",          "/img/",             "/img",
      "/missing.html",
  };
  // Which error status is sent is left open; what counts is that there is no 200, no secret text
  // and no directory listing. Plain, percent-encoded and backslash forms are tried because each
  // could turn into a parent step at a different stage of decoding.
  for (const char* target : targets) {
    const std::string reply = raw(target);
    EXPECT_EQ(reply.find("HTTP/1.1 200"), std::string::npos) << target << "\n" << reply;
    EXPECT_EQ(reply.find("SECRET"), std::string::npos) << target;
    EXPECT_EQ(reply.find("logo.svg"), std::string::npos) << target;  // no listing
  }
  // A good path through the same helper shows that the refusals above come from the targets and
  // not from how raw builds its request.
  EXPECT_NE(raw("/index.html").find("HTTP/1.1 200"), std::string::npos);
}

// Only a request line that begins with the secret path is read on: any other is dropped
// without an answer as soon as it differs, or when it has not come within a second.
TEST_F(PageServerTest, ConnectionsThatDoNotKnowTheSecretAreDropped) {
  const std::string secret = server->base().substr(1, server->base().size() - 2);
  ASSERT_EQ(secret.size(), 32u);
  EXPECT_NE(secret, PageServer(page).base().substr(1, 32));  // drawn at each start
  const char* dropped[] = {"GET /index.html HTTP/1.1\r\n\r\n", "GET / HTTP/1.1\r\n\r\n",
                           "POST /index.html HTTP/1.1\r\n\r\n", "OPTIONS * HTTP/1.1\r\n\r\n",
                           "\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03"};
  for (const char* request : dropped) EXPECT_EQ(exchange(request), "") << request;
  EXPECT_EQ(exchange("GET /" + secret + "x/index.html HTTP/1.1\r\n\r\n"), "");
  EXPECT_EQ(status_of(exchange("HEAD " + at("/index.html") + " HTTP/1.1\r\n\r\n")), "HTTP/1.1 200 OK");
  EXPECT_EQ(status_of(exchange("\r\n" + get() + "\r\n")), "HTTP/1.1 200 OK");

  // Half the secret, then silence: dropped at the first-line limit, long before the head's.
  const int fd = connect_to();
  const std::string half = "GET /" + secret.substr(0, 16);
  ASSERT_EQ(send(fd, half.data(), half.size(), MSG_NOSIGNAL), static_cast<ssize_t>(half.size()));
  pollfd entry{fd, POLLIN, 0};
  EXPECT_EQ(poll(&entry, 1, 5000), 1);
  EXPECT_EQ(read_all(fd), "");
  close(fd);
}

TEST_F(PageServerTest, IsReachableOnlyOnTheLoopbackInterface) {
  ifaddrs* addresses = nullptr;
  ASSERT_EQ(getifaddrs(&addresses), 0);
  int tried = 0;
  for (ifaddrs* entry = addresses; entry; entry = entry->ifa_next) {
    // An interface may have no address at all, so the null test has to come before the family is
    // read.
    if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET) continue;
    // The address is copied so that setting the port leaves the list from getifaddrs untouched.
    auto address = *reinterpret_cast<sockaddr_in*>(entry->ifa_addr);
    if (ntohl(address.sin_addr.s_addr) >> 24 == 127) continue;
    address.sin_port = htons(static_cast<uint16_t>(server->port()));
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_NE(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0)
        << "reachable on " << inet_ntoa(address.sin_addr);
    close(fd);
    ++tried;
  }
  freeifaddrs(addresses);
  // With no other address the loop has checked nothing, so the test reports a skip instead of a
  // pass.
  if (tried == 0) GTEST_SKIP() << "this machine has no address beside the loopback interface";
}

TEST_F(PageServerTest, AnswersOnlyReadRequestsAndStopsPromptly) {
  httplib::Client client("127.0.0.1", server->port());
  auto posted = client.Post(at("/index.html"), "x", "text/plain");
  EXPECT_FALSE(posted && posted->status == 200);
  auto head = client.Head(at("/style.css"));
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  const auto before = std::chrono::steady_clock::now();
  server->stop();
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(2));
  EXPECT_FALSE(client.Get(at("/index.html")));
}

TEST_F(PageServerTest, OversizedHeadsAndBodiesAreRefused) {
  const std::string GET = get();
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
      {"a 20 kB request line", "GET " + at("/" + std::string(20000, 'a')) + " HTTP/1.1\r\n\r\n", "HTTP/1.1 414 URI Too Long"},
      {"a body", GET + "Content-Length: 5\r\n\r\nhello", "HTTP/1.1 413 Content Too Large"},
      {"a chunked body", GET + "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
       "HTTP/1.1 413 Content Too Large"},
      {"no version", "GET " + at("/index.html") + "\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"a sound request", GET + "\r\n", "HTTP/1.1 200 OK"},
  };
  for (const auto& c : cases) EXPECT_EQ(status_of(exchange(c.request)), c.status) << c.what;
}

TEST_F(PageServerTest, OneRangeIsServedAndAListOfRangesRefused) {
  const std::string get = get_line("/clip.bin") + "Host: 127.0.0.1\r\nRange: bytes=";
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

TEST_F(PageServerTest, SlowAndIdleConnectionsTimeOutAndTheirNumberIsBounded) {
  // A head sent a byte at a time after its request line, slower than the request time
  // allows: 408 at the limit.
  const auto started = std::chrono::steady_clock::now();
  const int slow = connect_to();
  const std::string line = get_line();
  ASSERT_EQ(send(slow, line.data(), line.size(), MSG_NOSIGNAL), static_cast<ssize_t>(line.size()));
  for (char c : std::string("Host: 127.0.0.1\r\nX-Slow: ") + std::string(100, 'y')) {
    if (send(slow, &c, 1, MSG_NOSIGNAL) != 1) break;
    pollfd entry{slow, POLLIN, 0};
    if (poll(&entry, 1, 500) > 0) break;  // answered
  }
  const std::string reply = read_all(slow);
  close(slow);
  EXPECT_EQ(status_of(reply), "HTTP/1.1 408 Request Timeout");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(15));

  // Heads that never end fill every slot: a newcomer takes the place of the oldest.
  std::vector<int> unfinished;
  for (int i = 0; i < 40; ++i) {
    unfinished.push_back(connect_to());
    const std::string part = line + "X-Wait: ";
    send(unfinished.back(), part.data(), part.size(), MSG_NOSIGNAL);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(status_of(exchange(get() + "\r\n")), "HTTP/1.1 200 OK");
  for (const int fd : unfinished) close(fd);
}

// Forty connections held open by another local process, renewed as soon as they are
// dropped: every request of the page is still answered.
TEST_F(PageServerTest, ASlowlorisDoesNotKeepThePageFromBeingServed) {
  dubloom::testing::Slowloris attack(server->port(), 40);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  httplib::Client client("127.0.0.1", server->port());
  client.set_read_timeout(5);
  int answered = 0;
  for (int i = 0; i < 200; ++i) {
    const auto reply = client.Get(at(i % 2 ? "/style.css" : "/app.js"));
    answered += reply && reply->status == 200;
  }
  EXPECT_EQ(answered, 200);
  EXPECT_GT(attack.opened(), 40u);  // the attack's connections were dropped and renewed
}

// When every slot is busy answering (clients that do not read a large file), a newcomer is
// told 503, and reads the whole answer rather than a reset.
TEST_F(PageServerTest, ANewcomerIsToldTheServerIsBusyWhenEverySlotIsAnswering) {
  write_file(page / "large.bin", std::string(8 << 20, 'l'));
  std::vector<int> stalled;
  for (int i = 0; i < 32; ++i) {
    stalled.push_back(connect_to());
    const int small = 4096;
    setsockopt(stalled.back(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    const std::string request = get_line("/large.bin") + "\r\n";
    send(stalled.back(), request.data(), request.size(), MSG_NOSIGNAL);
  }
  // Each is being answered once its first bytes arrive.
  for (const int fd : stalled) {
    pollfd entry{fd, POLLIN, 0};
    ASSERT_EQ(poll(&entry, 1, 10000), 1);
  }
  const std::string busy = exchange(get() + "X-Pad: " + std::string(2000, 'p') + "\r\n\r\n");
  EXPECT_EQ(status_of(busy), "HTTP/1.1 503 Service Unavailable");
  EXPECT_NE(busy.find("Content-Length: 0\r\n\r\n"), std::string::npos);
  for (const int fd : stalled) close(fd);
}

}  // namespace
