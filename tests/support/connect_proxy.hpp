// A CONNECT proxy on loopback for the Windows client under Wine (its DUBLOOM_PROXY): "CONNECT
// name:port" goes to the loopback port the table gives that authority, so that production
// names reach loopback servers with their own certificates; then bytes are relayed both ways.
// Any other request, or an authority outside the table, is refused with 403.
//
//   dubloom::testing::ConnectProxy proxy({{"api.example.com:443", server.port()}});
//   dubloom::testing::ScopedEnv via("DUBLOOM_PROXY", proxy.address());
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace dubloom::testing {

class ConnectProxy {
 public:
  // Listens on 127.0.0.1 (an ephemeral port); throws std::runtime_error when it cannot.
  explicit ConnectProxy(std::map<std::string, int> targets);
  ~ConnectProxy();  // stops listening and waits for the relays
  ConnectProxy(const ConnectProxy&) = delete;
  ConnectProxy& operator=(const ConnectProxy&) = delete;

  int port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  // The first line of every request, in arrival order.
  std::vector<std::string> requests() const;

 private:
  void serve();
  void relay(int client);

  std::map<std::string, int> targets_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
};

}  // namespace dubloom::testing
