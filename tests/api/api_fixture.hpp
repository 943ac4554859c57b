// Shared by the cloud client's tests: a loopback HTTPS server standing in for the business
// service, the user centre (under "/auth") and the payment centre (under "/pay"), and a client
// pointed at it that trusts the server's test authority.
#pragma once

#include "api/api.hpp"
#include "support/https_server.hpp"
#include "support/testing.hpp"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

namespace dubloom::api_testing {

using dubloom::ClientError;
using dubloom::api::API;
using dubloom::api::Transport;
using dubloom::testing::ScopedEnv;
using dubloom::testing::TestServer;

inline const std::string TOKEN = "tok-SECRET-7f3a9c";
inline const char* const TASK = "0f8fad5b-d9cb-469f-a165-70867728950e";
inline const char* const STEP = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

struct Failure {
  std::string message;
  std::string code;
};

// Runs the request and returns its ClientError; fails the test when it succeeds.
template <typename F>
Failure failure_of(F&& request) {
  try {
    request();
  } catch (const ClientError& error) {
    EXPECT_EQ(std::string(error.what()), error.message());
    return {error.message(), error.code()};
  }
  ADD_FAILURE() << "request succeeded";
  return {};
}

// A loopback port with nobody listening.
inline int closed_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  close(fd);
  return ntohs(address.sin_port);
}

// The business service, the user centre and the payment centre all on one test server that
// the client trusts through SSL_CERT_FILE.
class ApiTest : public ::testing::Test {
 protected:
  ~ApiTest() override {
    server.stop();
    while (!env_.empty()) env_.pop_back();  // restores the variables in reverse order
  }

  // Starts the server and returns a client pointed at it (stall limits of `stall` seconds).
  std::unique_ptr<API> client(const std::string& token = TOKEN, long stall = 30) {
    if (!server_started_) {
      server.start();
      server_started_ = true;
    }
    env_.push_back(std::make_unique<ScopedEnv>("SSL_CERT_FILE", server.ca_file().string()));
    env_.push_back(std::make_unique<ScopedEnv>("DUBLOOM_API_URL", server.url()));
    env_.push_back(std::make_unique<ScopedEnv>("DUBLOOM_AUTH_URL", server.url() + "/auth"));
    Transport transport;
    transport.payment_base = server.url() + "/pay";
    transport.business_read_seconds = stall;
    transport.short_read_seconds = stall;
    return std::make_unique<API>(token, transport);
  }

  TestServer server;
  std::vector<std::unique_ptr<ScopedEnv>> env_;
  bool server_started_ = false;
};

}  // namespace dubloom::api_testing
