// The built-in HTTP server of the web-view host (cpp-httplib), loopback only.
#include "platform/webview.hpp"

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace dubloom::platform {

namespace {

constexpr const char* LOOPBACK = "127.0.0.1";

std::string lower(std::string text) {
  // The cast through unsigned char matters: std::tolower is undefined for the negative values that
  // a plain char can hold.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

bool is_loopback_peer(const std::string& address) {
  return address == "127.0.0.1" || address == "::1" || address == "::ffff:127.0.0.1";
}

// The file under root that a request path names, or the HTTP status that refuses it.
struct Resolved {
  int status = 200;
  std::filesystem::path file;
};

// Refuses bad text first, segment by segment, and only then asks the file system: "/css/app.css"
// becomes root / "css" / "app.css", while "/css/../x" ends in 403 before any file is looked up.
Resolved resolve(const std::filesystem::path& root, const std::string& request_path) {
  if (request_path.empty() || request_path.front() != '/') return {400, {}};
  std::string relative = request_path == "/" ? "index.html" : request_path.substr(1);
  if (relative.find('\\') != std::string::npos || relative.find('\0') != std::string::npos)
    return {403, {}};
  std::filesystem::path file = root;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = relative.find('/', start);
    // For the last segment end is npos, which as a count takes the rest of the string.
    const std::string segment = relative.substr(start, end == std::string::npos ? end : end - start);
    if (segment == "." || segment == "..") return {403, {}};
    if (segment.empty()) return {404, {}};  // "//" or a trailing "/": no listings
    file /= segment;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  std::error_code ec;
  // canonical() follows every link and fails when the file doesn't exist, so a missing file ends
  // as 404. The root is resolved too, since otherwise a link above it would make every file look
  // outside.
  const auto real = std::filesystem::canonical(file, ec);
  if (ec) return {404, {}};
  const auto real_root = std::filesystem::canonical(root, ec);
  if (ec) return {404, {}};
  // Whole components: a link that leads out of the page directory is refused.
  auto r = real_root.begin();
  auto f = real.begin();
  for (; r != real_root.end(); ++r, ++f) {
    if (r->empty()) continue;
    // With root /srv/page, the file /srv/page-old/a.js differs at the component "page-old" and
    // gets 403; a plain text prefix test would accept it.
    if (f == real.end() || *f != *r) return {403, {}};
  }
  if (!std::filesystem::is_regular_file(real, ec)) return {404, {}};
  return {200, real};
}

}  // namespace

// The server thread holds a bare pointer to this object, so it must be joined before the object
// goes away; the destructor of PageServer does that through stop().
struct PageServer::Impl {
  std::filesystem::path directory;
  httplib::Server server;
  std::thread thread;
  // Set by the server thread as its last act and polled by stop() from another thread, hence
  // atomic.
  std::atomic<bool> finished{false};
};

PageServer::PageServer(std::filesystem::path directory) : impl_(std::make_unique<Impl>()) {
  impl_->directory = std::move(directory);
}

PageServer::~PageServer() { stop(); }

std::string PageServer::content_type(const std::filesystem::path& file) {
  static const std::map<std::string, std::string> types = {
      {".html", "text/html; charset=utf-8"},  {".htm", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},    {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".json", "application/json"},          {".map", "application/json"},
      {".txt", "text/plain; charset=utf-8"},  {".svg", "image/svg+xml"},
      {".png", "image/png"},                  {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},                {".gif", "image/gif"},
      {".webp", "image/webp"},                {".ico", "image/x-icon"},
      {".woff", "font/woff"},                 {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},                   {".otf", "font/otf"},
      {".wasm", "application/wasm"},          {".mp4", "video/mp4"},
      {".webm", "video/webm"},                {".mp3", "audio/mpeg"},
      {".wav", "audio/wav"},
  };
  // The extension keeps its dot and loses its case: "Logo.PNG" is looked up as ".png". The type
  // has to be right because the nosniff header stops the browser from guessing a better one.
  const auto found = types.find(lower(file.extension().string()));
  return found == types.end() ? "application/octet-stream" : found->second;
}

int PageServer::start() {
  // A second call returns the same port and starts no second thread.
  if (port_ != 0) return port_;
  auto& server = impl_->server;
  // Keep-alive connections would hold stop() for seconds; the page's few requests on the
  // loopback interface don't need them.
  server.set_keep_alive_max_count(1);
  // A connection the web engine opens ahead of need holds stop() until it times out.
  server.set_read_timeout(1, 0);
  server.set_keep_alive_timeout(1);
  // The handler captures its own copy of the directory and so needs nothing from impl_.
  const auto root = impl_->directory;
  auto handler = [root](const httplib::Request& request, httplib::Response& response) {
    response.set_header("Cache-Control", "no-store");
    response.set_header("X-Content-Type-Options", "nosniff");
    if (!is_loopback_peer(request.remote_addr)) {
      response.status = 403;
      return;
    }
    const Resolved resolved = resolve(root, request.path);
    if (resolved.status != 200) {
      response.status = resolved.status;
      return;
    }
    // Opening can still fail after resolve() succeeded, for example without read permission.
    std::ifstream in(resolved.file, std::ios::binary);
    if (!in) {
      response.status = 404;
      return;
    }
    std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    response.set_content(std::move(body), content_type(resolved.file).c_str());
  };
  server.Get(".*", handler);
  // The system picks a free port. Binding happens here, on the caller's thread, so a failure
  // reaches the caller as an exception and port_ stays 0.
  const int port = server.bind_to_any_port(LOOPBACK);
  if (port <= 0) throw std::runtime_error("页面服务无法在本机回环地址上监听");
  port_ = port;
  impl_->thread = std::thread([impl = impl_.get()] {
    impl->server.listen_after_bind();
    impl->finished = true;
  });
  return port_;
}

void PageServer::stop() {
  // Nothing to do before start() or after an earlier stop(), as a joined thread is no longer
  // joinable.
  if (!impl_ || !impl_->thread.joinable()) return;
  // stop() only takes effect once the accept loop runs; repeat until the thread has ended.
  while (!impl_->finished) {
    impl_->server.stop();
    if (impl_->finished) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  impl_->thread.join();
}

std::string PageServer::origin() const {
  // Empty until start() has bound a port.
  return port_ == 0 ? std::string() : "http://127.0.0.1:" + std::to_string(port_);
}

}  // namespace dubloom::platform
