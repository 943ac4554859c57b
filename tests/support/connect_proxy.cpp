#include "support/connect_proxy.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace dubloom::testing {

ConnectProxy::ConnectProxy(std::map<std::string, int> targets) : targets_(std::move(targets)) {
  listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 16) != 0) {
    ::close(listener_);
    throw std::runtime_error("proxy cannot listen");
  }
  socklen_t size = sizeof address;
  ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size);
  port_ = ntohs(address.sin_port);
  thread_ = std::thread([this] { serve(); });
}

ConnectProxy::~ConnectProxy() {
  stopping_ = true;
  ::shutdown(listener_, SHUT_RDWR);
  ::close(listener_);
  thread_.join();
}

std::vector<std::string> ConnectProxy::requests() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return requests_;
}

void ConnectProxy::serve() {
  std::vector<std::thread> relays;
  while (!stopping_) {
    const int client = ::accept(listener_, nullptr, nullptr);
    if (client < 0) break;
    relays.emplace_back([this, client] { relay(client); });
  }
  for (auto& relay : relays) relay.join();
}

void ConnectProxy::relay(int client) {
  std::string head;
  char c;
  while (head.find("\r\n\r\n") == std::string::npos && ::read(client, &c, 1) == 1) head.push_back(c);
  const std::string line = head.substr(0, head.find("\r\n"));
  {
    std::lock_guard<std::mutex> guard(mutex_);
    requests_.push_back(line);
  }
  const auto space = line.find(' ');
  const std::string authority = line.substr(space + 1, line.rfind(' ') - space - 1);
  const auto target = targets_.find(authority);
  if (line.rfind("CONNECT ", 0) != 0 || target == targets_.end()) {
    const std::string refusal = "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n";
    (void)!::write(client, refusal.data(), refusal.size());
    ::close(client);
    return;
  }
  const int server = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(target->second));
  if (::connect(server, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(server);
    ::close(client);
    return;
  }
  const std::string established = "HTTP/1.1 200 Connection established\r\n\r\n";
  (void)!::write(client, established.data(), established.size());
  pollfd ends[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
  char buffer[16384];
  while (::poll(ends, 2, 30000) > 0) {
    bool open = true;
    for (int i = 0; i < 2 && open; ++i) {
      if (!(ends[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const ssize_t n = ::read(ends[i].fd, buffer, sizeof buffer);
      open = n > 0 && ::write(ends[1 - i].fd, buffer, static_cast<std::size_t>(n)) == n;
    }
    if (!open) break;
  }
  ::close(server);
  ::close(client);
}

}  // namespace dubloom::testing
