// One request through the client's HTTP layer, for the HTTP tests run from the Linux side:
//   http_probe.exe <method> <url> <trust anchor or -> [body]
// prints {"status", "body", "header"} (header: the reply's X-Seen header) or {"error", "code"}.
#include "api/http.hpp"
#include "common/json.hpp"
#include "platform/c_file.hpp"
#include "platform/windows_support.hpp"

#include <cstdio>
#include <string>
#include <vector>

int wmain(int argc, wchar_t** wide_argv) {
  dubloom::platform::binary_standard_streams();
  if (argc < 4) return 2;
  std::vector<std::string> argv;
  for (int i = 0; i < argc; ++i) argv.push_back(dubloom::platform::win::narrow(wide_argv[i]));
  dubloom::api::HttpRequest request;
  request.method = argv[1];
  request.url = argv[2];
  if (argv[3] != "-") request.ca_file = argv[3];
  if (argc > 4) {
    request.has_body = true;
    request.body = argv[4];
    request.headers = {{"Content-Type", "text/plain"}, {"X-Probe", "probe-1"}};
  }
  request.connect_timeout_ms = 5000;
  request.stall_seconds = 10;
  dubloom::Json out;
  try {
    const auto reply = dubloom::api::perform(request);
    out["status"] = reply.status;
    out["body"] = reply.body;
    std::string seen;
    for (const auto& [name, value] : reply.headers)
      if (name == "X-Seen") seen = value;
    out["header"] = seen;
  } catch (const dubloom::api::TransportError& e) {
    out["error"] = e.what();
    out["code"] = e.curl_code();
  }
  const std::string text = out.dump();
  std::fwrite(text.data(), 1, text.size(), stdout);
  return 0;
}
