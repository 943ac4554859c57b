// The page server under another local process's slowloris: how many of the page's requests
// are answered, how long they take and what the server's memory does, with and without the
// attack.
//
//   page_server_bench [connections=40] [requests=200]
#include "bench_support.hpp"
#include "platform/webview.hpp"
#include "support/slowloris.hpp"

#include <httplib.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

namespace {

struct Round {
  int answered = 0;
  double seconds = 0;
};

Round round(const dubloom::platform::PageServer& server, int requests) {
  httplib::Client client("127.0.0.1", server.port());
  client.set_connection_timeout(5);
  client.set_read_timeout(5);
  Round out;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < requests; ++i) {
    const auto reply = client.Get(server.base() + (i % 2 ? "style.css" : "app.js"));
    out.answered += reply && reply->status == 200;
  }
  out.seconds = dubloom::bench::seconds_since(start);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const int connections = argc > 1 ? std::atoi(argv[1]) : 40;
  const int requests = argc > 2 ? std::atoi(argv[2]) : 200;
  dubloom::platform::PageServer server(std::filesystem::path(DUBLOOM_SOURCE_DIR) / "frontend" / "desktop");
  server.start();
  const double idle_rss = dubloom::bench::current_rss_mib();
  const Round quiet = round(server, requests);
  std::printf("no attack: %d of %d answered in %.3f s\n", quiet.answered, requests, quiet.seconds);
  Round attacked;
  std::size_t opened = 0;
  {
    dubloom::testing::Slowloris attack(server.port(), connections);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    attacked = round(server, requests);
    opened = attack.opened();
  }
  std::printf("%d slowloris connections (%zu opened in all): %d of %d answered in %.3f s\n", connections, opened,
              attacked.answered, requests, attacked.seconds);
  std::printf("resident memory: %.1f MiB idle, %.1f MiB after, peak %.1f MiB\n", idle_rss,
              dubloom::bench::current_rss_mib(), dubloom::bench::peak_rss_mib());
  return 0;
}
