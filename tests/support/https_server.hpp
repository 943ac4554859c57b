// Loopback HTTP(S) servers for tests: a cpp-httplib server with handler registration and
// request capture, a test certificate authority, and a raw plain-HTTP server that keeps each
// request head exactly as it came over the wire.
//
//   dubloom::testing::TestServer server;                  // HTTPS on 127.0.0.1
//   server.reply("GET", "/v1/user/profile", 200, R"({"code":"OK","data":{}})");
//   server.start();
//   dubloom::testing::ScopedEnv trust("SSL_CERT_FILE", server.ca_file().string());
//   ... request server.url() + "/v1/user/profile" ...
//   EXPECT_EQ(server.requests().at(0).header("Accept"), "application/json");
#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace dubloom::testing {

// A certificate authority and a server certificate for 127.0.0.1 and localhost signed by it,
// made with the openssl command-line tool the first time they are asked for in a process and
// removed when the process ends. Throws std::runtime_error when openssl fails.
struct TestCertificates {
  std::filesystem::path ca_file;    // PEM of the authority: the trust anchor for clients
  std::filesystem::path cert_file;  // PEM of the server certificate
  std::filesystem::path key_file;   // its private key
};
const TestCertificates& test_certificates();

// One request as a handler saw it.
struct CapturedRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::string path;    // without the query
  httplib::Headers headers;
  std::string body;

  bool has_header(const std::string& name) const { return headers.count(name) > 0; }
  // The first value of the header, or "" when absent.
  std::string header(const std::string& name) const;
};

class TestServer {
 public:
  enum class Scheme { http, https };

  explicit TestServer(Scheme scheme = Scheme::https);
  // HTTPS with a given certificate (e.g. one for a production host name reached through
  // DUBLOOM_CONNECT_TO); ca_file() is then the given authority.
  explicit TestServer(const TestCertificates& certificates);
  ~TestServer();  // stops the server
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  // Registers a handler for a method ("GET", "POST", "PUT", "DELETE", "PATCH") and a path
  // pattern (a regular expression matched against the whole path, as cpp-httplib does).
  // Handlers are tried in registration order. Register before start().
  TestServer& on(const std::string& method, const std::string& pattern, httplib::Server::Handler handler);
  // A handler that answers with a fixed status and body.
  TestServer& reply(const std::string& method, const std::string& pattern, int status, std::string body,
                    std::string content_type = "application/json");

  // Binds 127.0.0.1 on an ephemeral port and serves on a thread of its own. Requests that no
  // handler matches are captured too and answered 404.
  void start();
  // Ends the server: releases held handlers and waits for running ones.
  void stop();

  int port() const { return port_; }
  std::string url() const;  // "https://127.0.0.1:<port>" (or "http://…")
  const std::filesystem::path& ca_file() const { return ca_file_; }

  // Every request that reached the server, in arrival order.
  std::vector<CapturedRequest> requests() const;
  std::size_t request_count() const;
  void clear_requests();

  // For handlers that stall: blocks until release(), stop() or the limit, whichever first.
  void hold(std::chrono::milliseconds limit);
  void release();

 private:
  void capture(const httplib::Request& request);

  Scheme scheme_;
  std::filesystem::path ca_file_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  bool started_ = false;

  mutable std::mutex mutex_;
  std::vector<CapturedRequest> requests_;
  std::condition_variable released_cv_;
  bool released_ = false;
};

// A plain-HTTP loopback server that answers every request with one fixed reply and records
// each request head as received, header order and spelling included. One connection at a
// time, closed after the reply.
class RawHttpServer {
 public:
  struct Request {
    std::string request_line;                                  // "GET /path HTTP/1.1"
    std::vector<std::pair<std::string, std::string>> headers;  // in the order sent
    std::string body;
    // Names of the headers in the order sent.
    std::vector<std::string> header_names() const;
  };

  // reply_headers are added after the status line ("Content-Length" and "Connection: close"
  // are added by the server).
  explicit RawHttpServer(int status = 200, std::string body = R"({"code":"OK","data":null})",
                         std::vector<std::pair<std::string, std::string>> reply_headers = {
                             {"Content-Type", "application/json"}});
  ~RawHttpServer();
  RawHttpServer(const RawHttpServer&) = delete;
  RawHttpServer& operator=(const RawHttpServer&) = delete;

  int port() const { return port_; }
  std::string url() const;  // "http://127.0.0.1:<port>"
  std::vector<Request> requests() const;

 private:
  void serve();

  std::string reply_;
  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<Request> requests_;
};

}  // namespace dubloom::testing
