// A loopback HTTPS server for the separation tests, with a certificate authority of its own
// made by the openssl command-line tool. Trust it through SSL_CERT_FILE (see trust()).
#pragma once

#include "support/testing.hpp"

#include <httplib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>

namespace dubloom::testing {

class TlsServer {
 public:
  TlsServer();
  ~TlsServer();
  TlsServer(const TlsServer&) = delete;
  TlsServer& operator=(const TlsServer&) = delete;

  httplib::SSLServer& server() { return *server_; }
  // Starts serving on 127.0.0.1 at a free port (register the handlers first).
  void start();
  std::string url(const std::string& path) const;
  // The test authority's certificate.
  const std::filesystem::path& ca() const { return ca_; }

 private:
  TempDir dir_;
  std::filesystem::path ca_;
  std::unique_ptr<httplib::SSLServer> server_;
  std::thread thread_;
  int port_ = 0;
};

}  // namespace dubloom::testing
