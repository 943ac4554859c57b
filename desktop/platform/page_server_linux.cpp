// The built-in HTTP server of the web-view host, loopback only. It serves the page's files
// and nothing else, one request per connection, within fixed limits: a bounded request head
// (line length, header count, total size), no request body, a few seconds per request, a
// bounded number of connections at once and at most one byte range. Whatever passes a limit
// is answered with its status and the connection closed; no client can hold the server's
// memory or its threads. (The limits are why this is not cpp-httplib: the build of it that
// Debian ships has no header count limit, no connection limit and answers any number of
// ranges.)
//
// Other local processes can reach the port too. Every path of the page begins with a secret
// drawn at each start, which only the web view is given: a connection whose request line
// turns out not to begin with "GET /<secret>/" or "HEAD /<secret>/" is dropped at once, one
// that sends no line within a second is dropped as well. When every slot is taken, the
// oldest connection still sending its head makes room for the new one; only when all of
// them are being answered is the newcomer told 503, and that answer is drained before the
// close so that the client reads it instead of a reset.
#include "platform/webview.hpp"

#include "platform/files.hpp"

#include "common/identifier.hpp"
#include "common/worker_pool.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <system_error>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>
#include <stdexcept>
#include <thread>

namespace dubloom::platform {

namespace {

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// The limits of one request.
constexpr std::size_t MAX_LINE_BYTES = 8192;    // the request line and each header line
constexpr std::size_t MAX_HEADERS = 100;        // header lines
constexpr std::size_t MAX_HEAD_BYTES = 65536;   // the whole head
constexpr auto REQUEST_TIME = std::chrono::seconds(10);  // to send the head; to take the answer
constexpr auto FIRST_LINE_TIME = std::chrono::seconds(1);  // to show the secret
constexpr std::size_t MAX_CONNECTIONS = 32;     // served at once
constexpr std::size_t REFUSERS = 2;             // threads that answer 503 and drain
constexpr std::size_t MAX_REFUSALS = 16;        // 503s waiting or draining; beyond, closed at once

bool is_loopback_peer(int fd) {
  sockaddr_storage peer{};
  socklen_t size = sizeof peer;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &size) != 0) return false;
  if (peer.ss_family == AF_INET)
    return ntohl(reinterpret_cast<sockaddr_in*>(&peer)->sin_addr.s_addr) == INADDR_LOOPBACK;
  return false;
}

// The file under root that a request path names, or the HTTP status that refuses it.
struct Resolved {
  int status = 200;
  std::filesystem::path file;
};

Resolved resolve(const std::filesystem::path& root, const std::string& request_path) {
  if (request_path.empty() || request_path.front() != '/') return {400, {}};
  std::string relative = request_path == "/" ? "index.html" : request_path.substr(1);
  if (relative.find('\\') != std::string::npos || relative.find('\0') != std::string::npos)
    return {403, {}};
  std::filesystem::path file = root;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = relative.find('/', start);
    const std::string segment = relative.substr(start, end == std::string::npos ? end : end - start);
    if (segment == "." || segment == "..") return {403, {}};
    if (segment.empty()) return {404, {}};  // "//" or a trailing "/": no listings
    file /= segment;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  std::error_code ec;
  const auto real = std::filesystem::canonical(file, ec);
  if (ec) return {404, {}};
  const auto real_root = std::filesystem::canonical(root, ec);
  if (ec) return {404, {}};
  // Whole components: a link that leads out of the page directory is refused.
  auto r = real_root.begin();
  auto f = real.begin();
  for (; r != real_root.end(); ++r, ++f) {
    if (r->empty()) continue;
    if (f == real.end() || *f != *r) return {403, {}};
  }
  if (!std::filesystem::is_regular_file(real, ec)) return {404, {}};
  return {200, real};
}




const char* reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 206: return "Partial Content";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 413: return "Content Too Large";
    case 414: return "URI Too Long";
    case 416: return "Range Not Satisfiable";
    case 431: return "Request Header Fields Too Large";
    case 503: return "Service Unavailable";
    default: return "Error";
  }
}

using Clock = std::chrono::steady_clock;

// Waits until fd is ready for `events` or the deadline passes.
bool wait_for(int fd, short events, Clock::time_point deadline) {
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd entry{fd, events, 0};
    const int ready = poll(&entry, 1, static_cast<int>(std::min<long long>(left, 1000)));
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return false;
  }
}

bool send_all(int fd, const char* data, std::size_t size, Clock::time_point deadline) {
  while (size > 0) {
    if (!wait_for(fd, POLLOUT, deadline)) return false;
    const ssize_t sent = send(fd, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      return false;
    }
    data += sent;
    size -= static_cast<std::size_t>(sent);
  }
  return true;
}

struct Answer {
  Answer(int status = 200) : status(status) {}
  int status;
  std::string type;
  std::string body;
  std::optional<std::pair<std::uint64_t, std::uint64_t>> range;  // first, last byte sent
  std::uint64_t total = 0;                                        // the file's size, with a range
  bool unsatisfiable = false;
};

void send_answer(int fd, const Answer& answer, bool head_only, Clock::time_point deadline) {
  std::string text = "HTTP/1.1 " + std::to_string(answer.status) + " " + reason(answer.status) + "\r\n";
  text += "Cache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\nConnection: close\r\n";
  if (answer.status == 405) text += "Allow: GET, HEAD\r\n";
  if (answer.status == 200 || answer.status == 206) text += "Accept-Ranges: bytes\r\n";
  if (!answer.type.empty()) text += "Content-Type: " + answer.type + "\r\n";
  if (answer.range)
    text += "Content-Range: bytes " + std::to_string(answer.range->first) + "-" +
            std::to_string(answer.range->second) + "/" + std::to_string(answer.total) + "\r\n";
  if (answer.unsatisfiable) text += "Content-Range: bytes */" + std::to_string(answer.total) + "\r\n";
  text += "Content-Length: " + std::to_string(answer.body.size()) + "\r\n\r\n";
  if (!head_only) text += answer.body;
  send_all(fd, text.data(), text.size(), deadline);
}

struct Request {
  std::string method, target;
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
};

// Reads the request head within the limits; the status that refuses it otherwise (0: the
// client went away, nothing to answer; -1: not the web view, dropped without an answer).
int read_request(int fd, Request& request, const std::string& base, Clock::time_point deadline) {
  std::string head;
  char buffer[4096];
  std::size_t scanned = 0;
  std::vector<std::string> lines;
  const std::string openings[] = {"GET " + base, "HEAD " + base};
  const auto first_line_deadline = std::min(deadline, Clock::now() + FIRST_LINE_TIME);
  bool shown = false;  // the request line has begun with the secret
  while (true) {
    if (!shown) {
      const std::size_t start = head.find_first_not_of("\r\n");
      const std::string_view line = start == std::string::npos ? std::string_view() : std::string_view(head).substr(start);
      bool possible = false;
      for (const std::string& opening : openings) {
        const std::size_t n = std::min(line.size(), opening.size());
        if (line.substr(0, n) != std::string_view(opening).substr(0, n)) continue;
        possible = true;
        shown = shown || line.size() >= opening.size();
      }
      if (!possible || head.size() > MAX_LINE_BYTES) return -1;
    }
    // Complete lines so far.
    for (std::size_t end; (end = head.find('\n', scanned)) != std::string::npos; scanned = end + 1) {
      std::string line = head.substr(scanned, end - scanned);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.size() > MAX_LINE_BYTES) return lines.empty() ? 414 : 431;
      if (line.empty()) {
        if (lines.empty()) continue;  // blank lines before the request line are allowed
        goto complete;
      }
      lines.push_back(std::move(line));
      if (lines.size() > MAX_HEADERS + 1) return 431;
    }
    if (head.size() - scanned > MAX_LINE_BYTES) return lines.empty() ? 414 : 431;
    if (head.size() >= MAX_HEAD_BYTES) return 431;
    if (!wait_for(fd, POLLIN, shown ? deadline : first_line_deadline)) return shown ? 408 : -1;
    const ssize_t got = recv(fd, buffer, std::min(sizeof buffer, MAX_HEAD_BYTES - head.size()), MSG_DONTWAIT);
    if (got == 0) return 0;
    if (got < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      return 0;
    }
    head.append(buffer, static_cast<std::size_t>(got));
  }
complete : {
  const std::string& first = lines.front();
  const auto space = first.find(' ');
  const auto second = first.find(' ', space == std::string::npos ? space : space + 1);
  if (space == std::string::npos || second == std::string::npos || first.compare(second + 1, 5, "HTTP/") != 0)
    return 400;
  request.method = first.substr(0, space);
  request.target = first.substr(space + 1, second - space - 1);
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const auto colon = lines[i].find(':');
    if (colon == std::string::npos || colon == 0) return 400;
    const auto value = lines[i].find_first_not_of(" \t", colon + 1);
    std::string text = value == std::string::npos ? std::string() : lines[i].substr(value);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.pop_back();
    request.headers.emplace_back(lower(lines[i].substr(0, colon)), std::move(text));
  }
  return 200;
}
}

const std::string* header(const Request& request, const char* name) {
  for (const auto& [key, value] : request.headers)
    if (key == name) return &value;
  return nullptr;
}

// The path of a request target without its query, percent-decoded; nothing when malformed.
std::optional<std::string> target_path(const std::string& target) {
  const std::string path = target.substr(0, target.find_first_of("?#"));
  std::string out;
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (path[i] != '%') {
      out += path[i];
      continue;
    }
    if (i + 2 >= path.size() || !std::isxdigit(static_cast<unsigned char>(path[i + 1])) ||
        !std::isxdigit(static_cast<unsigned char>(path[i + 2])))
      return std::nullopt;
    out += static_cast<char>(std::stoi(path.substr(i + 1, 2), nullptr, 16));
    i += 2;
  }
  return out;
}

// A "bytes=first-last", "bytes=first-" or "bytes=-suffix" range of a file of `size` bytes.
// One range only: a list of ranges is refused like one that cannot be satisfied.
std::optional<std::pair<std::uint64_t, std::uint64_t>> byte_range(const std::string& text, std::uint64_t size) {
  if (text.rfind("bytes=", 0) != 0) return std::nullopt;
  const std::string spec = text.substr(6);
  const auto dash = spec.find('-');
  if (dash == std::string::npos || spec.find(',') != std::string::npos) return std::nullopt;
  auto number = [](const std::string& digits, std::uint64_t& out) {
    if (digits.empty() || digits.size() > 18 ||
        !std::all_of(digits.begin(), digits.end(), [](unsigned char c) { return std::isdigit(c); }))
      return false;
    out = std::stoull(digits);
    return true;
  };
  std::uint64_t first = 0, last = 0;
  const std::string left = spec.substr(0, dash), right = spec.substr(dash + 1);
  if (left.empty()) {
    if (!number(right, last) || last == 0 || size == 0) return std::nullopt;
    return std::make_pair(size - std::min(last, size), size - 1);
  }
  if (!number(left, first) || first >= size) return std::nullopt;
  if (right.empty()) return std::make_pair(first, size - 1);
  if (!number(right, last) || last < first) return std::nullopt;
  return std::make_pair(first, std::min(last, size - 1));
}

Answer answer_for(const std::filesystem::path& root, const std::string& base, const Request& request) {
  Answer answer;
  if (request.method != "GET" && request.method != "HEAD") return {405};
  if (request.target.compare(0, base.size(), base) != 0) return {404};
  // No request of the page carries a body.
  const std::string* length = header(request, "content-length");
  if (header(request, "transfer-encoding") || (length && *length != "0")) return {413};
  const auto path = target_path(request.target.substr(base.size() - 1));
  if (!path) return {400};
  const Resolved resolved = resolve(root, *path);
  if (resolved.status != 200) return {resolved.status};
  std::string body;
  try {
    const File file = File::open_input(resolved.file);
    body.resize(static_cast<std::size_t>(file.size()));
    body.resize(std::fread(body.data(), 1, body.size(), file.stream()));
  } catch (const std::system_error&) {
    return {404};
  }
  answer.type = PageServer::content_type(resolved.file);
  if (const std::string* range = header(request, "range")) {
    const auto chosen = byte_range(*range, body.size());
    answer.total = body.size();
    if (!chosen) {
      answer.status = 416;
      answer.unsatisfiable = true;
      answer.type.clear();
      return answer;
    }
    answer.status = 206;
    answer.range = chosen;
    body = body.substr(chosen->first, chosen->second - chosen->first + 1);
  }
  answer.body = std::move(body);
  return answer;
}

}  // namespace

struct PageServer::Impl {
  std::filesystem::path directory;
  std::string base;  // "/<secret>/"
  int listener = -1;
  int wake[2] = {-1, -1};  // written by stop() to end the accept loop
  std::thread thread;
  WorkerPool connections{MAX_CONNECTIONS};
  WorkerPool refusers{REFUSERS};
  // A connection being served: when it came, whether its head is in (then it is being
  // answered), whether it was shut down to make room.
  struct Slot {
    Clock::time_point since;
    bool answering = false;
    bool evicted = false;
  };
  std::mutex lock;
  std::map<int, Slot> open;  // shut down by stop()
  std::size_t live = 0;      // slots not evicted
  std::size_t refusals = 0;  // 503s queued or draining
  std::atomic<bool> stopping{false};

  void serve(int fd) {
    const auto deadline = Clock::now() + REQUEST_TIME;
    Request request;
    int status = is_loopback_peer(fd) ? read_request(fd, request, base, deadline) : 403;
    bool evicted;
    {
      std::lock_guard guard(lock);
      Slot& slot = open.at(fd);
      slot.answering = true;
      evicted = slot.evicted;
    }
    if (evicted || status < 0) {
      release(fd);
      close(fd);
      return;
    }
    if (status == 200) {
      const Answer answer = answer_for(directory, base, request);
      send_answer(fd, answer, request.method == "HEAD", Clock::now() + REQUEST_TIME);
    } else if (status != 0) {
      send_answer(fd, Answer{status}, false, Clock::now() + REQUEST_TIME);
    }
    release(fd);
    drain_and_close(fd);
  }

  void release(int fd) {
    std::lock_guard guard(lock);
    const auto slot = open.find(fd);
    if (!slot->second.evicted) --live;
    open.erase(slot);
  }

  // Reads what the client still sends for a moment before closing, so that the answer is
  // not lost to a reset.
  static void drain_and_close(int fd) {
    shutdown(fd, SHUT_WR);
    const auto until = Clock::now() + std::chrono::milliseconds(500);
    char buffer[4096];
    for (std::size_t drained = 0; drained < (1u << 20) && wait_for(fd, POLLIN, until);) {
      const ssize_t got = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
      if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) break;
      if (got > 0) drained += static_cast<std::size_t>(got);
    }
    close(fd);
  }

  // Takes a slot for a new connection, shutting down the oldest one still sending its head
  // when all are taken; false when every slot is being answered.
  bool take_slot(int fd) {
    std::lock_guard guard(lock);
    if (live >= MAX_CONNECTIONS) {
      auto oldest = open.end();
      for (auto it = open.begin(); it != open.end(); ++it)
        if (!it->second.answering && !it->second.evicted &&
            (oldest == open.end() || it->second.since < oldest->second.since))
          oldest = it;
      if (oldest == open.end()) return false;
      oldest->second.evicted = true;
      --live;
      shutdown(oldest->first, SHUT_RDWR);  // its read ends at once
    }
    open[fd] = Slot{Clock::now()};
    ++live;
    return true;
  }

  void refuse(int fd) {
    {
      std::lock_guard guard(lock);
      if (refusals >= MAX_REFUSALS) {
        close(fd);
        return;
      }
      ++refusals;
    }
    refusers.post([this, fd] {
      send_answer(fd, Answer{503}, false, Clock::now() + std::chrono::milliseconds(200));
      drain_and_close(fd);
      std::lock_guard guard(lock);
      --refusals;
    });
  }

  void accept_loop() {
    while (!stopping) {
      pollfd entries[2] = {{listener, POLLIN, 0}, {wake[0], POLLIN, 0}};
      if (poll(entries, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (entries[1].revents) break;
      if (!(entries[0].revents & POLLIN)) continue;
      const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      if (take_slot(fd))
        connections.post([this, fd] { serve(fd); });
      else
        refuse(fd);
    }
  }
};

PageServer::PageServer(std::filesystem::path directory) : impl_(std::make_unique<Impl>()) {
  impl_->directory = std::move(directory);
  std::string secret = fresh_identifier();
  secret.erase(std::remove(secret.begin(), secret.end(), '-'), secret.end());
  impl_->base = "/" + secret + "/";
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
  const auto found = types.find(lower(file.extension().string()));
  return found == types.end() ? "application/octet-stream" : found->second;
}

int PageServer::start() {
  if (port_ != 0) return port_;
  auto& impl = *impl_;
  impl.listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (impl.listener < 0 || bind(impl.listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(impl.listener, 64) != 0 ||
      getsockname(impl.listener, reinterpret_cast<sockaddr*>(&address), &size) != 0 ||
      pipe2(impl.wake, O_CLOEXEC) != 0) {
    if (impl.listener >= 0) close(impl.listener);
    impl.listener = -1;
    throw std::runtime_error("页面服务无法在本机回环地址上监听");
  }
  port_ = ntohs(address.sin_port);
  impl.thread = std::thread([&impl] { impl.accept_loop(); });
  return port_;
}

void PageServer::stop() {
  if (!impl_ || !impl_->thread.joinable()) return;
  auto& impl = *impl_;
  impl.stopping = true;
  const char byte = 0;
  (void)!write(impl.wake[1], &byte, 1);
  impl.thread.join();
  {
    // Connections under way end at once: their reads and writes fail.
    std::lock_guard guard(impl.lock);
    for (const auto& [fd, slot] : impl.open) shutdown(fd, SHUT_RDWR);
  }
  impl.connections.finish();
  impl.refusers.finish();
  close(impl.listener);
  close(impl.wake[0]);
  close(impl.wake[1]);
  impl.listener = -1;
}

const std::string& PageServer::base() const { return impl_->base; }

std::string PageServer::origin() const {
  return port_ == 0 ? std::string() : "http://127.0.0.1:" + std::to_string(port_);
}

}  // namespace dubloom::platform
