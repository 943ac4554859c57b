// Another local process that tries to hold the page server's connections: it keeps a number
// of connections open, each sending a request head that could still be the page's one byte
// at a time and never ending it, and opens a new one whenever the server drops one.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace dubloom::testing {

// The loopback ports this process listens on (to find a server started out of reach).
inline std::vector<int> loopback_listeners() {
  std::vector<int> ports;
  for (int fd = 3; fd < 4096; ++fd) {
    int listening = 0;
    socklen_t size = sizeof listening;
    if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) != 0 || !listening) continue;
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0 && address.sin_family == AF_INET &&
        ntohl(address.sin_addr.s_addr) == INADDR_LOOPBACK)
      ports.push_back(ntohs(address.sin_port));
  }
  return ports;
}

class Slowloris {
 public:
  Slowloris(int port, int connections) : port_(port), wanted_(connections), thread_([this] { run(); }) {}
  ~Slowloris() {
    stop_ = true;
    thread_.join();
  }
  Slowloris(const Slowloris&) = delete;
  Slowloris& operator=(const Slowloris&) = delete;

  std::size_t opened() const { return opened_; }

 private:
  struct Held {
    int fd = -1;
    std::size_t sent = 0;
  };

  int open_one() {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port_));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    (void)!connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ++opened_;
    return fd;
  }

  void run() {
    // "GET /" is how every request of the page begins; the rest comes a byte a turn.
    const std::string head = "GET /" + std::string(1000, 'a');
    std::vector<Held> held(static_cast<std::size_t>(wanted_));
    while (!stop_) {
      for (Held& h : held) {
        if (h.fd < 0) h = {open_one(), 0};
        pollfd entry{h.fd, POLLIN, 0};
        char buffer[512];
        const bool closed = poll(&entry, 1, 0) > 0 && recv(h.fd, buffer, sizeof buffer, MSG_DONTWAIT) <= 0;
        const std::size_t take = h.sent == 0 ? 5 : 1;
        if (closed || send(h.fd, head.data() + h.sent % head.size(), take, MSG_NOSIGNAL | MSG_DONTWAIT) < 0) {
          if (closed || (errno != EAGAIN && errno != ENOTCONN)) {
            close(h.fd);
            h.fd = -1;
          }
          continue;
        }
        h.sent += take;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    for (Held& h : held)
      if (h.fd >= 0) close(h.fd);
  }

  int port_;
  int wanted_;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> opened_{0};
  std::thread thread_;  // last: starts once the rest is set up
};

}  // namespace dubloom::testing
