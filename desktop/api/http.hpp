// One HTTP exchange as the cloud client sends it: a fresh connection per request, certificates
// always verified, a connect limit, a stall limit instead of a total one, redirects followed
// only when asked, never a retry. The transport is the system's: libcurl (http.cpp) or WinHTTP
// on Windows (http_winhttp.cpp).
#pragma once

#include "api/api.hpp"

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace dubloom::api {

struct HttpRequest {
  std::string method = "GET";  // GET, POST, PUT, DELETE, …
  std::string url;
  // Sent in this order after the request line and Host.
  std::vector<std::pair<std::string, std::string>> headers;
  bool has_body = false;  // POST/PUT without a body still send "Content-Length: 0"
  std::string body;
  bool follow_redirects = false;
  long connect_timeout_ms = 10000;
  long stall_seconds = 30;  // fails when no byte moves for this long
  std::string ca_file;      // extra trust anchor (PEM), or empty
  long buffer_bytes = 0;    // receive and send buffer size for bulk transfers; 0: libcurl's default
  // A collected body longer than this stops the transfer; the reply comes back with
  // too_large set and an empty body.
  std::size_t max_body_bytes = MAX_REPLY_BYTES;
  // Receives the body as it arrives, with the response's status, instead of collecting it;
  // returns false to stop the transfer (perform then returns what it has, without failing).
  std::function<bool(long status, const char* data, std::size_t size)> sink;
};

// The failure of the exchange itself: no connection, a time-out, TLS or protocol trouble.
// Its text names the failure only (never a header, so never a token). curl_code() is the
// transport's own code: libcurl's CURLcode, or the WinHTTP/system error on Windows.
class TransportError : public std::runtime_error {
 public:
  explicit TransportError(const std::string& what, int curl_code)
      : std::runtime_error(what), curl_code_(curl_code) {}
  int curl_code() const noexcept { return curl_code_; }
  bool timed_out() const noexcept;  // the connect or stall limit was reached

 private:
  int curl_code_;
};

// Performs the exchange and returns the status, the final response's headers and (without a
// sink) the body. Throws
// TransportError on transport failure, std::invalid_argument for a header value holding a
// line break or other control character.
Reply perform(const HttpRequest& request);

// The connection targets of DUBLOOM_CONNECT_TO: a comma-separated list in libcurl's
// CONNECT_TO form "HOST:PORT:CONNECT-TO-HOST:CONNECT-TO-PORT" (blank entries skipped). A
// setting for tests and the local cloud stand-in: every request of the program connects
// there instead, while its URL, Host header, TLS name check and signature stay unchanged.
std::vector<std::string> connect_to_from_environment();

// The trust anchor named by SSL_CERT_FILE or CURL_CA_BUNDLE, or "".
std::string ca_file_from_environment();

// Throws std::invalid_argument when a header's name or value holds a line break or another
// control character (naming the header only: the value may be a secret).
void check_header(const std::string& name, const std::string& value);

}  // namespace dubloom::api
