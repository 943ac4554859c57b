#include "support/https_server.hpp"

#include "object_storage.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <stdexcept>
#include <system_error>

#if defined(__SANITIZE_THREAD__)
// cpp-httplib is a prebuilt, uninstrumented library: ThreadSanitizer cannot see the
// synchronisation of its function-local statics (the guard's fast path is an inlined load) and
// reports their first use from two worker threads. Reports from inside it are not ours.
extern "C" const char* __tsan_default_suppressions() { return "called_from_lib:libcpp-httplib.so\n"; }
#endif

namespace dubloom::testing {

namespace {

struct CertificateStore {
  std::filesystem::path dir;
  TestCertificates files;

  CertificateStore() {
    std::string pattern = (std::filesystem::temp_directory_path() / "dubloom-tls-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    dir = pattern;
    // The stand-in's certificates: a P-256 authority and a server certificate for 127.0.0.1 and
    // localhost, signed so that Windows clients under Wine accept them too.
    const auto made = object_storage::make_test_certificates(dir, {"127.0.0.1", "localhost"});
    files = {made.ca_file, made.cert_file, made.key_file};
  }

  // The error_code form keeps a failed removal from throwing out of a destructor.
  ~CertificateStore() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

}  // namespace

// If the constructor throws, the static stays unset and the next call tries again.
const TestCertificates& test_certificates() {
  static CertificateStore store;  // made once, thread-safe, removed at exit
  return store.files;
}

// An absent header and an empty one both give an empty string.
std::string CapturedRequest::header(const std::string& name) const {
  auto it = headers.find(name);
  return it == headers.end() ? std::string() : it->second;
}

// ---------------------------------------------------------------------------------------------

TestServer::TestServer(Scheme scheme)
    : TestServer(scheme == Scheme::https ? test_certificates() : TestCertificates{}) {
  scheme_ = scheme;
}

// An empty cert_file selects plain HTTP. The Scheme constructor uses this by passing default
// TestCertificates, so an HTTP server never starts openssl.
TestServer::TestServer(const TestCertificates& files) : scheme_(Scheme::https), ca_file_(files.ca_file) {
  if (files.cert_file.empty()) {
    scheme_ = Scheme::http;
    server_ = std::make_unique<httplib::Server>();
  } else {
    server_ = std::make_unique<httplib::SSLServer>(files.cert_file.c_str(), files.key_file.c_str());
  }
  if (!server_->is_valid()) throw std::runtime_error("test server cannot be set up");
  // One request per connection: stop() then returns at once instead of waiting out idle
  // keep-alive connections.
  server_->set_keep_alive_max_count(1);
}

// The accept thread uses this object, so it has to be joined before the members go.
TestServer::~TestServer() { stop(); }

TestServer& TestServer::on(const std::string& method, const std::string& pattern,
                           httplib::Server::Handler handler) {
  // The request is recorded before the handler runs, so a test can already see it while the
  // handler waits in hold().
  auto wrapped = [this, handler = std::move(handler)](const httplib::Request& request,
                                                      httplib::Response& response) {
    capture(request);
    handler(request, response);
  };
  if (method == "GET") server_->Get(pattern, wrapped);
  else if (method == "POST") server_->Post(pattern, wrapped);
  else if (method == "PUT") server_->Put(pattern, wrapped);
  else if (method == "DELETE") server_->Delete(pattern, wrapped);
  else if (method == "PATCH") server_->Patch(pattern, wrapped);
  else if (method == "OPTIONS") server_->Options(pattern, wrapped);
  else throw std::invalid_argument("unsupported method " + method);
  return *this;
}

TestServer& TestServer::reply(const std::string& method, const std::string& pattern, int status,
                              std::string body, std::string content_type) {
  return on(method, pattern,
            [status, body = std::move(body), content_type = std::move(content_type)](
                const httplib::Request&, httplib::Response& response) {
              response.status = status;
              response.set_content(body, content_type.c_str());
            });
}

void TestServer::start() {
  if (started_) return;
  // httplib takes the first pattern that matches in order of registration, so these have to come
  // last. Going through on() means that requests without a handler are recorded as well.
  for (const char* method : {"GET", "POST", "PUT", "DELETE", "PATCH", "OPTIONS"}) {
    on(method, ".*", [](const httplib::Request&, httplib::Response& response) {
      response.status = 404;
      response.set_content(R"({"code":"NOT_FOUND","message":"no handler"})", "application/json");
    });
  }
  // Binding happens before the thread starts, so port_ and url() are set when start() returns.
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("test server cannot bind 127.0.0.1");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // stop() only takes effect once the accept loop runs.
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  started_ = true;
}

void TestServer::stop() {
  // Comes first so that a handler waiting in hold() can finish; otherwise the join below would
  // wait for its limit to run out.
  release();
  if (!started_) return;
  server_->stop();
  if (thread_.joinable()) thread_.join();
  started_ = false;
}

std::string TestServer::url() const {
  return std::string(scheme_ == Scheme::https ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

void TestServer::capture(const httplib::Request& request) {
  CapturedRequest captured;
  captured.method = request.method;
  captured.target = request.target;
  captured.path = request.path;
  captured.headers = request.headers;
  captured.body = request.body;
  // The copy is made before locking, so worker threads hold the mutex only for the push.
  std::lock_guard lock(mutex_);
  requests_.push_back(std::move(captured));
}

std::vector<CapturedRequest> TestServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::size_t TestServer::request_count() const {
  std::lock_guard lock(mutex_);
  return requests_.size();
}

void TestServer::clear_requests() {
  std::lock_guard lock(mutex_);
  requests_.clear();
}

// Blocks the calling handler until release() or the limit, whichever comes first. Once released_
// is true, later calls return at once.
void TestServer::hold(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  released_cv_.wait_for(lock, limit, [this] { return released_; });
}

void TestServer::release() {
  {
    // The flag changes under the mutex, so a waiter between its check and its sleep cannot miss
    // the notification.
    std::lock_guard lock(mutex_);
    released_ = true;
  }
  released_cv_.notify_all();
}

// ---------------------------------------------------------------------------------------------

std::vector<std::string> RawHttpServer::Request::header_names() const {
  std::vector<std::string> names;
  for (const auto& [name, value] : headers) names.push_back(name);
  return names;
}

// The reply is built once and sent unchanged to each client. Status 503 with the body "no" gives
// "HTTP/1.1 503 Test", the extra headers, Content-Length: 2 and Connection: close, which fits one
// request per connection.
RawHttpServer::RawHttpServer(int status, std::string body,
                             std::vector<std::pair<std::string, std::string>> reply_headers) {
  reply_ = "HTTP/1.1 " + std::to_string(status) + " Test\r\n";
  for (const auto& [name, value] : reply_headers) reply_ += name + ": " + value + "\r\n";
  reply_ += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;

  listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener_ < 0) throw std::system_error(errno, std::generic_category(), "socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system choose a free port; getsockname then reads it back into address.
  address.sin_port = 0;
  socklen_t length = sizeof address;
  if (bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener_, 16) != 0 ||
      getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    // Saved first because close() may overwrite errno.
    int error = errno;
    close(listener_);
    throw std::system_error(error, std::generic_category(), "bind 127.0.0.1");
  }
  port_ = ntohs(address.sin_port);
  // Started last, when the reply, the listener and the port are set; a throw above therefore
  // leaves no thread to join.
  thread_ = std::thread([this] { serve(); });
}

// The order matters: closing before the join could free the descriptor number for reuse while
// serve() still accepts on it.
RawHttpServer::~RawHttpServer() {
  shutdown(listener_, SHUT_RDWR);  // wakes accept()
  if (thread_.joinable()) thread_.join();
  close(listener_);
}

std::string RawHttpServer::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<RawHttpServer::Request> RawHttpServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

// Handles one connection at a time: read one request, record it, reply, close.
void RawHttpServer::serve() {
  for (;;) {
    int connection = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;  // shut down
    }
    // Limits each recv to 5 s, so a silent client cannot block this thread, and with it the join
    // in the destructor, for good.
    timeval limit{5, 0};
    setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::string data;
    char buffer[4096];
    std::size_t head_end = std::string::npos;
    std::size_t wanted = 0;
    bool complete = false;
    for (;;) {
      // The 4 is the blank line's CR LF CR LF. With a head of 60 bytes and a Content-Length of 5,
      // the request is complete at 69 bytes; without a length, wanted stays 0 and the head is
      // enough.
      if (head_end != std::string::npos && data.size() >= head_end + 4 + wanted) {
        complete = true;
        break;
      }
      ssize_t n = recv(connection, buffer, sizeof buffer, 0);
      // Closed, failed or timed out: complete stays false, so the request is neither recorded nor
      // answered.
      if (n <= 0) break;
      data.append(buffer, static_cast<std::size_t>(n));
      if (head_end == std::string::npos && (head_end = data.find("\r\n\r\n")) != std::string::npos) {
        // Content-Length, whatever its spelling.
        std::string head = data.substr(0, head_end);
        for (std::size_t i = 0; i < head.size(); ++i) head[i] = static_cast<char>(std::tolower(head[i]));
        // The leading CR LF ties the match to the start of a line, so a name that merely ends in
        // content-length is not taken. The searched text is 17 characters long, and strtoul skips
        // the space after it.
        auto at = head.find("\r\ncontent-length:");
        if (at != std::string::npos) wanted = std::strtoul(head.c_str() + at + 17, nullptr, 10);
      }
    }
    if (complete) {
      Request request;
      std::string head = data.substr(0, head_end);
      std::size_t line_end = head.find("\r\n");
      request.request_line = head.substr(0, line_end);
      // A head with only a request line has no CR LF; starting at its end skips the header loop.
      std::size_t at = line_end == std::string::npos ? head.size() : line_end + 2;
      while (at < head.size()) {
        std::size_t end = head.find("\r\n", at);
        // The last header has no CR LF left, since head was cut before the blank line.
        if (end == std::string::npos) end = head.size();
        std::string line = head.substr(at, end - at);
        std::size_t colon = line.find(':');
        if (colon != std::string::npos) {
          std::size_t value = line.find_first_not_of(' ', colon + 1);
          request.headers.emplace_back(line.substr(0, colon),
                                       value == std::string::npos ? "" : line.substr(value));
        }
        at = end + 2;
      }
      request.body = data.substr(head_end + 4, wanted);
      {
        // Recorded before the reply goes out, so a client that has its answer will find its
        // request in requests().
        std::lock_guard lock(mutex_);
        requests_.push_back(std::move(request));
      }
      std::size_t sent = 0;
      while (sent < reply_.size()) {
        // send() may take only part of the reply, hence the loop. MSG_NOSIGNAL turns a closed peer
        // into an error return instead of a SIGPIPE that would end the test program.
        ssize_t n = send(connection, reply_.data() + sent, reply_.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
      }
    }
    close(connection);
  }
}

}  // namespace dubloom::testing
