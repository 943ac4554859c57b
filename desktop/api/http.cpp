#include "api/http.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <stdexcept>

namespace dubloom::api {

namespace {

void global_init() {
  // curl_global_init is not safe to race with itself; do it once before any handle.
  static const bool done = [] {
    // The function-local static makes concurrent first callers wait here until initialization has
    // finished.
    curl_global_init(CURL_GLOBAL_DEFAULT);
    return true;
  }();
  (void)done;
}

struct Collected {
  const HttpRequest* request;
  CURL* handle;
  Reply reply;
  // Set when on_body ends the transfer itself; it lets perform tell that apart from other write
  // errors.
  bool stopped = false;
};

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* collected = static_cast<Collected*>(user);
  const size_t bytes = size * count;
  if (collected->request->sink) {
    long status = 0;
    curl_easy_getinfo(collected->handle, CURLINFO_RESPONSE_CODE, &status);
    if (!collected->request->sink(status, data, bytes)) {
      collected->stopped = true;
      return 0;  // makes curl stop with CURLE_WRITE_ERROR
    }
  } else {
    // The body never exceeds the limit, so this subtraction cannot wrap, whereas adding the sizes
    // could. With a limit of 100 and 90 bytes held, a chunk of 10 is accepted and one of 11 stops
    // the transfer.
    if (bytes > collected->request->max_body_bytes - collected->reply.body.size()) {
      collected->reply.too_large = true;
      collected->reply.body = std::string();
      collected->stopped = true;
      return 0;
    }
    collected->reply.body.append(data, bytes);
  }
  return bytes;
}

// One header line; a status line starts the headers of a new response (after a redirect or
// an interim answer), so only the final response's headers remain.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* collected = static_cast<Collected*>(user);
  const size_t bytes = size * count;
  std::string line(data, bytes);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  // Searching backwards from position 0 tests the prefix only.
  if (line.rfind("HTTP/", 0) == 0) {
    collected->reply.headers.clear();
  } else if (auto colon = line.find(':'); colon != std::string::npos) {
    // Blanks before the value are dropped, so "A:  b" yields "b"; a header with nothing after the
    // colon is kept with an empty value.
    std::size_t value = line.find_first_not_of(" \t", colon + 1);
    collected->reply.headers.emplace_back(line.substr(0, colon),
                                          value == std::string::npos ? std::string() : line.substr(value));
  }
  return bytes;
}

struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

void append(Slist& list, const std::string& line) {
  // On failure curl returns null and leaves the old list intact, still owned by the caller's
  // pointer. On success the head of a non-empty list stays the same, so ownership is released
  // before the reset; otherwise the reset would free the list just extended.
  curl_slist* grown = curl_slist_append(list.get(), line.c_str());
  if (!grown) throw std::bad_alloc();
  list.release();
  list.reset(grown);
}

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};

}  // namespace

bool TransportError::timed_out() const noexcept { return curl_code_ == CURLE_OPERATION_TIMEDOUT; }

Reply perform(const HttpRequest& request) {
  global_init();
  Slist headers;
  auto add = [&](const std::string& line) { append(headers, line); };
  for (const auto& [name, value] : request.headers) {
    check_header(name, value);
    add(name + ": " + value);
  }
  // No "Expect: 100-continue" round trip, and no form content type on bodiless posts.
  add("Expect:");
  bool has_content_type = false;
  for (const auto& header : request.headers) {
    if (curl_strequal(header.first.c_str(), "Content-Type")) has_content_type = true;
  }
  if (!has_content_type) add("Content-Type:");

  // Where to connect instead of the URL's own host and port (testing only); the URL, the
  // Host header and the TLS name check stay those of the URL.
  Slist connect_to;
  for (const std::string& entry : connect_to_from_environment()) append(connect_to, entry);

  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) throw TransportError("cannot create a transfer", CURLE_FAILED_INIT);
  CURL* h = easy.get();
  Collected collected{&request, h, {}, false};
  char error[CURL_ERROR_SIZE] = {0};

  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  if (connect_to) curl_easy_setopt(h, CURLOPT_CONNECT_TO, connect_to.get());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &collected);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &collected);
  // Every request stands alone: no connection is shared or kept.
  curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);

  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!request.ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, request.ca_file.c_str());

  if (request.buffer_bytes > 0) {
    curl_easy_setopt(h, CURLOPT_BUFFERSIZE, request.buffer_bytes);
    curl_easy_setopt(h, CURLOPT_UPLOAD_BUFFERSIZE, std::min(request.buffer_bytes, 2L * 1024 * 1024));
  }
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, request.connect_timeout_ms);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, request.stall_seconds);

  if (request.follow_redirects) {
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 30L);
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  } else {
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  }

  const std::string& method = request.method;
  if (method == "GET" && !request.has_body) {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else {
    if (request.has_body || method == "POST" || method == "PUT" || method == "PATCH") {
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
    } else {
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    }
    // POST keeps curl's own handling, so that a 301/302/303 turns it into GET as browsers do.
    if (method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  CURLcode code = curl_easy_perform(h);
  if (code != CURLE_OK && !(code == CURLE_WRITE_ERROR && collected.stopped)) {
    std::string text = curl_easy_strerror(code);
    if (error[0]) text += std::string(": ") + error;
    throw TransportError(text, code);
  }
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &collected.reply.status);
  return std::move(collected.reply);
}

}  // namespace dubloom::api
