// The Windows build's HTTP layer (WinHTTP) against loopback HTTPS servers, run from here: each
// request is one run of the Windows probe under Wine (DUBLOOM_HTTP_PROBE, DUBLOOM_WINE_RUN,
// DUBLOOM_WINE_PREFIX). Built by the Linux build and run by the Windows build's tests.
#include "common/json.hpp"
#include "platform/environment.hpp"
#include "platform/process.hpp"
#include "support/connect_proxy.hpp"
#include "support/https_server.hpp"
#include "support/testing.hpp"
#include "support/wine.hpp"

#include <gtest/gtest.h>

namespace {

using dubloom::testing::setting;

using namespace std::chrono_literals;
using dubloom::Json;

Json probe(const std::vector<std::string>& args) {
  dubloom::platform::ProcessSpec spec;
  spec.argv = {setting("DUBLOOM_WINE_RUN"), setting("DUBLOOM_WINE_PREFIX"), setting("DUBLOOM_HTTP_PROBE")};
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  const auto done = dubloom::platform::run_captured(spec, 120s);
  EXPECT_EQ(done.status, 0) << done.err;
  return done.out.empty() ? Json() : Json::parse(done.out);
}

// A second authority the server's certificate does not come from.
std::filesystem::path other_authority(const dubloom::testing::TempDir& dir) {
  dubloom::platform::ProcessSpec spec;
  spec.argv = {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
               "-keyout", (dir / "other.key").string(), "-out", (dir / "other.pem").string(), "-days", "7",
               "-subj", "/CN=Another CA", "-addext", "basicConstraints=critical,CA:TRUE"};
  EXPECT_EQ(dubloom::platform::run_captured(spec, 60s).status, 0);
  return dir / "other.pem";
}

// A server that copies the trusted authority's name and serial number with a key of its own: its
// chain (server certificate, then the look-alike authority) is whole and its signatures hold,
// but it ends at another certificate than the anchor.
dubloom::testing::TestCertificates impostor(const dubloom::testing::TempDir& dir, const std::string& anchor) {
  const auto run = [](std::vector<std::string> argv) {
    dubloom::platform::ProcessSpec spec;
    spec.argv = std::move(argv);
    const auto done = dubloom::platform::run_captured(spec, 60s);
    EXPECT_EQ(done.status, 0) << done.err;
    return done.out;
  };
  const auto path = [&](const char* name) { return (dir / name).string(); };
  std::string subject = run({"openssl", "x509", "-in", anchor, "-noout", "-subject", "-nameopt", "compat"});
  subject = subject.substr(subject.find('=') + 1);
  subject.erase(subject.find_last_not_of(" \n") + 1);
  const std::string serial = run({"openssl", "x509", "-in", anchor, "-noout", "-serial"}).substr(7);
  dubloom::testing::write_file(dir / "server.ext",
                               "subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=critical,CA:FALSE\n"
                               "keyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n");
  run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
       path("lookalike.key"), "-out", path("lookalike.pem"), "-days", "7", "-subj", subject, "-set_serial",
       "0x" + serial.substr(0, serial.find_last_not_of(" \n") + 1), "-addext", "basicConstraints=critical,CA:TRUE",
       "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
  run({"openssl", "req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
       path("server.key"), "-out", path("server.csr"), "-subj", "/CN=127.0.0.1"});
  run({"openssl", "x509", "-req", "-in", path("server.csr"), "-CA", path("lookalike.pem"), "-CAkey",
       path("lookalike.key"), "-set_serial", "2", "-out", path("server.pem"), "-days", "7", "-extfile",
       path("server.ext")});
  dubloom::testing::write_file(dir / "chain.pem", dubloom::testing::read_file(dir / "server.pem") +
                                                      dubloom::testing::read_file(dir / "lookalike.pem"));
  return {dir / "lookalike.pem", dir / "chain.pem", dir / "server.key"};
}

// The exchange that shows the server's certificate before a request goes out: "HEAD /"
// (in absolute form through a proxy), with none of the request's headers and no body.
bool certificate_exchange(const dubloom::testing::CapturedRequest& seen) {
  const bool root = seen.target == "/" || (seen.target.rfind("https://", 0) == 0 && seen.target.find('/', 8) == seen.target.size() - 1);
  return seen.method == "HEAD" && root && !seen.has_header("X-Probe") && seen.body.empty();
}

class WindowsHttp : public ::testing::Test {
 protected:
  void SetUp() override {
    // Wine's WinHTTP writes absolute targets ("GET https://host:port/hello") into a proxy's
    // tunnel, which HTTP/1.1 servers must accept; cpp-httplib matches them as paths.
    server_.on("GET", "(https://[^/]+)?/hello", [](const httplib::Request&, httplib::Response& response) {
      response.set_header("X-Seen", "yes");
      response.set_content("你好, Windows", "text/plain");
    });
    server_.on("POST", "(https://[^/]+)?/echo", [](const httplib::Request& request, httplib::Response& response) {
      response.set_header("X-Seen", request.get_header_value("X-Probe"));
      response.set_content(request.body, "text/plain");
    });
    server_.start();
  }
  dubloom::testing::TestServer server_;
};

TEST_F(WindowsHttp, TheNamedAuthorityIsTrustedAndRequestsArriveWhole) {
  const std::string anchor = server_.ca_file().string();
  const Json got = probe({"GET", server_.url() + "/hello", anchor});
  EXPECT_EQ(got.value("status", 0), 200) << got.dump();
  EXPECT_EQ(got.value("body", ""), "你好, Windows");
  EXPECT_EQ(got.value("header", ""), "yes");

  const Json echoed = probe({"POST", server_.url() + "/echo", anchor, "配音 body"});
  EXPECT_EQ(echoed.value("status", 0), 200) << echoed.dump();
  EXPECT_EQ(echoed.value("body", ""), "配音 body");
  EXPECT_EQ(echoed.value("header", ""), "probe-1");

  EXPECT_EQ(probe({"GET", server_.url() + "/missing", anchor}).value("status", 0), 404);
}

TEST_F(WindowsHttp, AnUnknownAuthorityIsRefusedBeforeTheRequestIsSent) {
  dubloom::testing::TempDir dir;
  const auto other = other_authority(dir);
  const std::pair<std::string, std::string> cases[] = {
      {"another authority", other.string()},
      {"the system's store", "-"},  // the test authority is in no store
  };
  for (const auto& [name, anchor] : cases) {
    const Json got = probe({"POST", server_.url() + "/echo", anchor, "secret"});
    EXPECT_TRUE(got.contains("error")) << name << ": " << got.dump();
  }
  // Nothing of the requests reached the server: at most the exchange that shows the server's
  // certificate to the client ("HEAD /", none of the request's headers or body).
  for (const auto& seen : server_.requests()) EXPECT_TRUE(certificate_exchange(seen)) << seen.method << " " << seen.target;
}

TEST_F(WindowsHttp, AServerCopyingTheAuthoritysNameAndSerialIsRefused) {
  dubloom::testing::TempDir dir;
  const std::string anchor = server_.ca_file().string();
  dubloom::testing::TestServer copy(impostor(dir, anchor));
  copy.on("POST", "/echo", [](const httplib::Request& request, httplib::Response& response) {
    response.set_content(request.body, "text/plain");
  });
  copy.start();
  const Json got = probe({"POST", copy.url() + "/echo", anchor, "secret"});
  EXPECT_TRUE(got.contains("error")) << got.dump();
  EXPECT_NE(got.value("error", "").find("ends at another certificate"), std::string::npos) << got.dump();
  for (const auto& seen : copy.requests()) EXPECT_TRUE(certificate_exchange(seen)) << seen.method << " " << seen.target;
}

TEST_F(WindowsHttp, AProxyReachesNamesAndTheNameIsChecked) {
  dubloom::testing::ConnectProxy proxy({{"localhost:" + std::to_string(server_.port()), server_.port()},
                      {"api.dubloom.test:" + std::to_string(server_.port()), server_.port()}});
  dubloom::testing::ScopedEnv via("DUBLOOM_PROXY", proxy.address());
  const std::string anchor = server_.ca_file().string();
  const std::string port = std::to_string(server_.port());
  const Json got = probe({"GET", "https://localhost:" + port + "/hello", anchor});
  EXPECT_EQ(got.value("status", 0), 200) << got.dump();
  EXPECT_EQ(got.value("body", ""), "你好, Windows");
  ASSERT_FALSE(proxy.requests().empty());
  EXPECT_EQ(proxy.requests().front().rfind("CONNECT localhost:" + port + " ", 0), 0u) << proxy.requests().front();

  // A name the certificate does not carry is refused, before the request goes out.
  server_.clear_requests();
  const Json wrong = probe({"GET", "https://api.dubloom.test:" + port + "/hello", anchor});
  EXPECT_TRUE(wrong.contains("error")) << wrong.dump();
  for (const auto& seen : server_.requests()) EXPECT_TRUE(certificate_exchange(seen)) << seen.method << " " << seen.target;
}

}  // namespace
