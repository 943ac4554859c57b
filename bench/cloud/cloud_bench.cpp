// cloud_bench [MiB]: seconds from starting dubloom-cloud to its ready line (first start on a
// new data directory, which makes the CA, and a restart), and the download throughput of one
// object of MiB mebibytes (default 256) through the stand-in's signed link and through the
// object-storage stand-in alone, both read with the client's HTTP layer (best of five each).
#include "support/local_cloud.hpp"

#include "api/api.hpp"
#include "api/http.hpp"
#include "common/identifier.hpp"
#include "object_storage.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <vector>

using dubloom::Json;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void write_object(const std::filesystem::path& path, std::size_t mib) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  std::vector<char> block(1 << 20);
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131 % 251);
  for (std::size_t i = 0; i < mib; ++i) out.write(block.data(), static_cast<std::streamsize>(block.size()));
}

// MiB/s of one download of the link, the body discarded as it arrives.
double throughput(const std::string& url, const std::string& ca_file, std::size_t mib) {
  double best = 0;
  {
    dubloom::api::HttpRequest get;
    get.url = url;
    get.ca_file = ca_file;
    std::size_t received = 0;
    get.sink = [&](long, const char*, std::size_t size) {
      received += size;
      return true;
    };
    auto start = Clock::now();
    auto reply = dubloom::api::perform(get);
    double elapsed = seconds_since(start);
    if (reply.status != 200 || received != mib << 20) {
      std::fprintf(stderr, "download failed: status %ld, %zu bytes\n", reply.status, received);
      std::exit(1);
    }
    best = std::max(best, static_cast<double>(mib) / elapsed);
  }
  return best;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t mib = argc > 1 ? std::stoul(argv[1]) : 256;
  dubloom::testing::TempDir dir;

  std::vector<double> first, again;
  for (int i = 0; i < 5; ++i) {
    auto data = dir / ("start-" + std::to_string(i));
    auto start = Clock::now();
    { dubloom::testing::LocalCloud cloud(data); first.push_back(seconds_since(start)); }
    start = Clock::now();
    { dubloom::testing::LocalCloud cloud(data); again.push_back(seconds_since(start)); }
  }
  std::printf("start to ready, new data directory (makes the CA): median %.3f s\n", median(first));
  std::printf("start to ready, existing data directory:          median %.3f s\n", median(again));

  // Through the stand-in: an uploaded source track of the test size, fetched by its signed link;
  // and the object-storage stand-in alone, in this process, with the same object. The rounds
  // alternate so that both see the same load of the machine.
  dubloom::testing::LocalCloud cloud(dir / "cloud");
  auto env = cloud.client_environment();
  dubloom::api::API api(cloud.token());
  std::string task = dubloom::fresh_identifier();
  Json body = {{"title", "bench.mp4"}, {"target_language", "en"}};
  Json created = api.call("POST", "/v1/tasks", task, "", &body);
  Json step = api.start(task, created["children"][0]);
  Json ask = {{"artifact", "source_audio"}, {"upload_id", step["result"]["client_run_id"]}};
  Json grant = api.child_call(task, step["child_id"], "upload-credentials", &ask);
  write_object(dir / "cloud" / "objects" / grant["bucket"].get<std::string>() / grant["key"].get<std::string>(), mib);
  Json done = {{"artifact", "source_audio"}, {"upload_id", grant["upload_id"]}, {"media_info", {{"duration", 60}}}};
  api.child_call(task, step["child_id"], "upload-complete", &done);
  const std::string cloud_link = api.artifacts(task, step["child_id"])["files"][0]["url"];

  namespace storage = dubloom::object_storage;
  storage::ObjectStorage objects({.store = dir / "alone"});
  objects.start();
  dubloom::testing::ScopedEnv connect(
      "DUBLOOM_CONNECT_TO", cloud.ready()["connect_to"].get<std::string>() + "," +
                                objects.connect_to("bench-1250000000", "ap-shanghai"));
  write_object(objects.object_path("bench-1250000000", "bench.wav"), mib);
  const std::string alone_link = objects.download_link("bench-1250000000", "ap-shanghai", "bench.wav");

  double through_cloud = 0, alone = 0;
  for (int round = 0; round < 5; ++round) {
    alone = std::max(alone, throughput(alone_link, objects.ca_file().string(), mib));
    through_cloud = std::max(through_cloud, throughput(cloud_link, cloud.ca_file(), mib));
  }
  objects.stop();
  std::printf("download of %zu MiB through the stand-in: %.1f MiB/s\n", mib, through_cloud);
  std::printf("download of %zu MiB, object storage alone: %.1f MiB/s\n", mib, alone);
  std::printf("ratio: %.3f\n", through_cloud / alone);
  return 0;
}
