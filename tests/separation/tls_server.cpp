/*
 * Builds a throwaway certificate chain in a temporary directory, then serves HTTPS from it on the
 * loopback address. The constructor does all the certificate work through one helper that runs the
 * openssl tool, and leaves a configured server that is not listening yet. Handlers go on that
 * server next, then start() binds a port and runs the accept loop on a thread of its own. url()
 * gives a usable address only after start(), because the port is 0 until then. The destructor ends
 * the loop and joins the thread.
 */
#include "tls_server.hpp"

#include "platform/process.hpp"

#include <chrono>
#include <stdexcept>

namespace dubloom::testing {

namespace {

void openssl(const std::vector<std::string>& args) {
  platform::ProcessSpec spec;
  spec.argv = {"openssl"};
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  const auto done = platform::run_captured(spec, std::chrono::seconds(60));
  // Throwing here stops the constructor at the first failed step, before a later step needs its
  // missing output.
  if (done.status != 0) throw std::runtime_error("openssl failed: " + done.err);
}

}  // namespace

TlsServer::TlsServer() {
  const auto d = dir_.path();
  ca_ = d / "ca.pem";
  const std::string key = "ec";
  openssl({"req", "-x509", "-newkey", key, "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
           (d / "ca.key").string(), "-out", ca_.string(), "-days", "2", "-subj", "/CN=DubLoom Test CA"});
  openssl({"req", "-newkey", key, "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
           (d / "server.key").string(), "-out", (d / "server.csr").string(), "-subj", "/CN=127.0.0.1"});
  // A client that connects by IP address checks it against an IP entry in subjectAltName, so the
  // common name alone would not do.
  write_file(d / "ext.cnf", "subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n");
  openssl({"x509", "-req", "-in", (d / "server.csr").string(), "-CA", ca_.string(), "-CAkey",
           (d / "ca.key").string(), "-CAcreateserial", "-out", (d / "server.pem").string(), "-days", "2",
           "-extfile", (d / "ext.cnf").string()});
  server_ = std::make_unique<httplib::SSLServer>((d / "server.pem").c_str(), (d / "server.key").c_str());
  if (!server_->is_valid()) throw std::runtime_error("the test TLS server cannot start");
  server_->set_keep_alive_max_count(1);
}

void TlsServer::start() {
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("cannot bind the test TLS server");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // stop() does nothing to a server that is not running yet: wait until it is.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!server_->is_running()) {
    if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("the test TLS server did not start");
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

TlsServer::~TlsServer() {
  // stop() must come before join(): listen_after_bind() returns only once the server is stopped.
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string TlsServer::url(const std::string& path) const {
  return "https://127.0.0.1:" + std::to_string(port_) + path;
}

}  // namespace dubloom::testing
