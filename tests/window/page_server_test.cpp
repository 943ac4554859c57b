// The built-in page server: only the page directory, only to the loopback interface.
#include "platform/webview.hpp"
#include "support/testing.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>

namespace {

using dubloom::platform::PageServer;
using dubloom::testing::TempDir;
using dubloom::testing::write_file;

class PageServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    page = tmp.path() / "page";
    std::filesystem::create_directories(page / "img");
    write_file(page / "index.html", "<title>DubLoom</title>");
    write_file(page / "style.css", "body{}");
    write_file(page / "app.js", "void 0;");
    write_file(page / "img" / "logo.svg", "<svg/>");
    write_file(tmp.path() / "secret.txt", "SECRET");
    std::filesystem::create_symlink(tmp.path() / "secret.txt", page / "leak.txt");
    std::filesystem::create_directory_symlink(tmp.path(), page / "up");
    server = std::make_unique<PageServer>(page);
    server->start();
  }

  // Sends a raw request line, so that nothing normalises the path on the way.
  std::string raw(const std::string& target) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(server->port()));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    const std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    EXPECT_EQ(write(fd, request.data(), request.size()), static_cast<ssize_t>(request.size()));
    std::string reply;
    char buffer[4096];
    for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) reply.append(buffer, static_cast<std::size_t>(n));
    close(fd);
    return reply;
  }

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
    auto reply = client.Get(c.path);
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
  for (const char* target : targets) {
    const std::string reply = raw(target);
    EXPECT_EQ(reply.find("HTTP/1.1 200"), std::string::npos) << target << "\n" << reply;
    EXPECT_EQ(reply.find("SECRET"), std::string::npos) << target;
    EXPECT_EQ(reply.find("logo.svg"), std::string::npos) << target;  // no listing
  }
  EXPECT_NE(raw("/index.html").find("HTTP/1.1 200"), std::string::npos);
}

TEST_F(PageServerTest, IsReachableOnlyOnTheLoopbackInterface) {
  ifaddrs* addresses = nullptr;
  ASSERT_EQ(getifaddrs(&addresses), 0);
  int tried = 0;
  for (ifaddrs* entry = addresses; entry; entry = entry->ifa_next) {
    if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET) continue;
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
  if (tried == 0) GTEST_SKIP() << "this machine has no address beside the loopback interface";
}

TEST_F(PageServerTest, AnswersOnlyReadRequestsAndStopsPromptly) {
  httplib::Client client("127.0.0.1", server->port());
  auto posted = client.Post("/index.html", "x", "text/plain");
  ASSERT_TRUE(posted);
  EXPECT_NE(posted->status, 200);
  auto head = client.Head("/style.css");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  const auto before = std::chrono::steady_clock::now();
  server->stop();
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(2));
  EXPECT_FALSE(client.Get("/index.html"));
}

}  // namespace
