// Transfer benchmark: a 1 GiB file up to and down from the loopback object-storage stand-in
// (in a process of its own), against plain curl doing the same transfer on the same machine in
// the same run; peak memory of the client above its idle size; a cache hit against sha256sum.
//
//   build/bin/transfer_bench [--size-mib N] [--dir DIR] [--rounds N]
#include "api/api.hpp"
#include "common/digest.hpp"
#include "object_storage.hpp"
#include "upload/upload.hpp"
#include "bench_support.hpp"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <string>

namespace fs = std::filesystem;
using dubloom::Json;
namespace storage = dubloom::object_storage;

namespace {

using dubloom::bench::seconds_since;

const char* const BUCKET = "bench-1250000000";
const char* const REGION = "ap-guangzhou";
const char* const ID = "AKIDbench";
const char* const SECRET = "bench-secret";
const char* const TOKEN = "bench-token";
const char* const KEY = "bench/object.bin";

// Resident size of this process in KiB. The number starts after the six characters of "VmRSS:";
// stol skips the blanks before it and stops at the unit. Without such a line the result is 0.
long rss_kib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

// Runs the work in a child process; returns {seconds, peak RSS above idle in MiB}. Dirty pages
// of the previous transfer are written out first, so that no run pays for another's writes.
std::pair<double, double> measured(const std::function<void()>& work) {
  sync();
  int fds[2];
  if (pipe(fds) != 0) std::abort();
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    double result[2] = {0, 0};
    // Taken before the work, as the baseline for the peak. Both values are in KiB on Linux: idle
    // 20480 and peak 53248 give 32768 / 1024 = 32 MiB.
    const long idle = rss_kib();
    const auto start = std::chrono::steady_clock::now();
    try {
      work();
    } catch (const std::exception& error) {
      std::fprintf(stderr, "failed: %s\n", error.what());
      // _exit, here and below, skips the exit handlers and buffered output that the child
      // inherited from the parent.
      _exit(1);
    }
    result[0] = seconds_since(start);
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    result[1] = static_cast<double>(usage.ru_maxrss - idle) / 1024.0;
    // Sixteen bytes are below the size a pipe writes atomically, so the parent gets them whole in
    // a single read.
    if (write(fds[1], result, sizeof result) != sizeof result) _exit(1);
    _exit(0);
  }
  // The parent has to drop its own write end first: otherwise a child that dies without a result
  // would leave the read below waiting forever instead of returning 0.
  close(fds[1]);
  double result[2] = {0, 0};
  const bool got = read(fds[0], result, sizeof result) == sizeof result;
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  // A failed run stops the benchmark, because its 0 s would otherwise win every std::min as the
  // best time.
  if (!got || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "a measured run failed\n");
    std::exit(1);
  }
  return {result[0], result[1]};
}

// Runs the command through the shell; the time includes starting the shell and every program in
// the command. A non-zero exit status ends the benchmark.
double timed_command(const std::string& command) {
  sync();
  const auto start = std::chrono::steady_clock::now();
  if (std::system(command.c_str()) != 0) {
    std::fprintf(stderr, "failed: %s\n", command.c_str());
    std::exit(1);
  }
  return seconds_since(start);
}

// For the shell: single quotes keep characters such as & and ? in links literal. The text must not
// contain a single quote itself.
std::string quoted(const std::string& text) { return "'" + text + "'"; }

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t size_mib = 1024;
  int rounds = 2;
  fs::path dir = fs::temp_directory_path() / ("dubloom-transfer-bench-" + std::to_string(getpid()));
  // Options are read as name and value pairs: a last name without a value is ignored, and so is an
  // unknown pair. At least one round is kept, since the checks after the loop need a downloaded
  // file.
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::string(argv[i]) == "--size-mib") size_mib = std::stoull(argv[i + 1]);
    if (std::string(argv[i]) == "--dir") dir = argv[i + 1];
    if (std::string(argv[i]) == "--rounds") rounds = std::max(1, std::stoi(argv[i + 1]));
  }
  fs::create_directories(dir);
  const std::uint64_t size = size_mib << 20;
  const fs::path source = dir / "source.bin";
  {
    std::ofstream out(source, std::ios::binary);
    std::string block(1 << 20, '\0');
    // A xorshift generator, which needs a non-zero start because zero maps to itself. Its state
    // runs on from block to block, each taking 131072 words of 8 bytes, and the contents are the
    // same in every execution.
    std::uint64_t x = 88172645463325252ull;
    for (std::uint64_t done = 0; done < size; done += block.size()) {
      for (std::size_t i = 0; i < block.size(); i += 8) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        std::memcpy(&block[i], &x, 8);
      }
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
  }
  const std::string digest = dubloom::sha256_file(source);
  // The stand-in in a process of its own; it reports where it is on a pipe.
  int fds[2];
  if (pipe(fds) != 0) return 1;
  const pid_t server = fork();
  if (server == 0) {
    close(fds[0]);
    storage::ObjectStorage standin({.store = dir / "store"});
    standin.start();
    standin.grant({ID, SECRET, TOKEN, BUCKET, "*", INT64_MAX});
    // One line of JSON; the newline tells the parent where the message ends.
    const std::string line =
        dubloom::dump(Json{{"ca", standin.ca_file().string()},
                           {"connect_to", standin.connect_to(BUCKET, REGION)},
                           {"get", standin.download_link(BUCKET, REGION, KEY)},
                           {"put", standin.upload_link(BUCKET, REGION, "bench/curl.bin")},
                           {"get_curl", standin.download_link(BUCKET, REGION, "bench/curl.bin")}}) +
        "\n";
    if (write(fds[1], line.data(), line.size()) < 0) _exit(1);
    close(fds[1]);
    pause();
    _exit(0);
  }
  // With this end closed, a server that dies early ends the read loop, and Json::parse then throws
  // on the incomplete line.
  close(fds[1]);
  std::string line;
  char c;
  while (read(fds[0], &c, 1) == 1 && c != '\n') line.push_back(c);
  const Json where = Json::parse(line);
  // Both variables are set before the client is constructed and before measured() forks, so every
  // child inherits them.
  setenv("SSL_CERT_FILE", where["ca"].get<std::string>().c_str(), 1);
  setenv("DUBLOOM_CONNECT_TO", where["connect_to"].get<std::string>().c_str(), 1);
  // curl gets the same certificate and address mapping as the client. --fail turns an HTTP error
  // into a non-zero exit status, which timed_command treats as a failure.
  const std::string curl = "curl -sS --fail --cacert " + quoted(where["ca"]) + " --connect-to " +
                           quoted(where["connect_to"]);

  const double mib = static_cast<double>(size) / 1048576.0;
  const dubloom::upload::CosClient client(REGION, {ID, SECRET, TOKEN});

  // The same PUT with its Content-MD5, which has to be computed first.
  // Each round runs curl and the client in turn, the order alternating; the best of each counts.
  double curl_up = 1e300, up_seconds = 1e300, up_rss = 0, curl_down = 1e300, down_seconds = 1e300, down_rss = 0;
  const fs::path curl_target = dir / "curl-download.bin";
  const fs::path target = dir / "download.bin";
  // The link and digest for KEY, passed to download() both for the measured transfers and for the
  // cache hit.
  const Json manifest = {{"files", Json::array({{{"key", KEY}, {"url", where["get"]}, {"sha256", digest}}})}};
  auto curl_upload = [&] {
    // The same PUT with its Content-MD5, which has to be computed first.
    curl_up = std::min(curl_up, timed_command("md5=$(openssl md5 -binary " + quoted(source.string()) + " | base64) && " +
                                              curl + " -o /dev/null -T " + quoted(source.string()) +
                                              " -H \"Content-MD5: $md5\" " + quoted(where["put"])));
  };
  auto client_upload = [&] {
    // Across rounds the shortest time is kept but the largest memory peak.
    const auto [seconds, rss] = measured([&] { dubloom::upload::upload_object(client, BUCKET, KEY, source); });
    up_seconds = std::min(up_seconds, seconds);
    up_rss = std::max(up_rss, rss);
  };
  auto curl_download = [&] {
    curl_down = std::min(curl_down, timed_command(curl + " -o " + quoted(curl_target.string()) + " " + quoted(where["get"])));
    // Removed outside the timed command, so each curl download creates its file anew.
    fs::remove(curl_target);
  };
  auto client_download = [&] {
    // Both the file and its cache record go before the clock starts; with them in place this would
    // measure a cache hit and not a transfer.
    fs::remove(target);
    fs::remove(target.string() + ".cache.json");
    const auto [seconds, rss] = measured([&] {
      dubloom::api::API api("bench");
      api.download("t", "c", KEY, target, &manifest);
    });
    down_seconds = std::min(down_seconds, seconds);
    down_rss = std::max(down_rss, rss);
  };
  for (int round = 0; round < rounds; ++round) {
    if (round % 2 == 0) {
      // The comma operator fixes the order from left to right. In both branches client_upload
      // comes before either download, because both downloads fetch KEY, which only the client
      // writes; curl uploads to a key of its own.
      curl_upload(), client_upload(), curl_download(), client_download();
    } else {
      client_upload(), curl_upload(), client_download(), curl_download();
    }
  }
  // Checks the file of the last round, which was written by a child process but stays on disk.
  if (dubloom::sha256_file(target) != digest) {
    std::fprintf(stderr, "downloaded file differs\n");
    return 1;
  }
  // The same call as in client_download, but the file and its cache record are left in place this
  // time.
  const auto [hit_seconds, hit_rss] = measured([&] {
    dubloom::api::API api("bench");
    api.download("t", "c", KEY, target, &manifest);
  });
  const double sha256sum = timed_command("sha256sum " + quoted(target.string()) + " > /dev/null");

  // The server is stopped and reaped before its store directory is deleted.
  kill(server, SIGTERM);
  waitpid(server, nullptr, 0);
  fs::remove_all(dir);

  Json out;
  out["size_mib"] = size_mib;
  // The ratio is curl's time over the client's: 2.0 s against 2.5 s gives 0.8, and above 1 the
  // client is faster.
  out["upload"] = {{"seconds", up_seconds},
                   {"mib_per_s", mib / up_seconds},
                   {"curl_mib_per_s", mib / curl_up},
                   {"ratio_to_curl", curl_up / up_seconds},
                   {"peak_rss_above_idle_mib", up_rss}};
  out["download"] = {{"seconds", down_seconds},
                     {"mib_per_s", mib / down_seconds},
                     {"curl_mib_per_s", mib / curl_down},
                     {"ratio_to_curl", curl_down / down_seconds},
                     {"peak_rss_above_idle_mib", down_rss}};
  // This ratio runs the other way, the client's time over that of sha256sum, so below 1 the client
  // is faster.
  out["cache_hit"] = {{"seconds", hit_seconds}, {"sha256sum_seconds", sha256sum}, {"ratio_to_sha256sum", hit_seconds / sha256sum},
                      {"peak_rss_above_idle_mib", hit_rss}};
  std::cout << out.dump(2) << std::endl;
  return 0;
}
