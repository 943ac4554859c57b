// Three downloads at once, as composition fetches its clips: each with its own target and
// staging file, one shared manifest only read, one of them refreshing it after a 403.
#include "common/digest.hpp"
#include "transfer_fixture.hpp"

#include <thread>

using namespace dubloom::transfer_testing;
namespace fs = std::filesystem;

namespace {

class DownloadConcurrencyTest : public TransferTest {};

TEST_F(DownloadConcurrencyTest, ThreeDownloadsAtOnceEachPublishTheirOwnVerifiedFile) {
  Json files = Json::array();
  std::vector<std::string> digests;
  for (int i = 0; i < 3; ++i) {
    const std::string key = "tasks/t1/clip" + std::to_string(i) + ".wav";
    const auto object = storage_.object_path(BUCKET, key);
    fs::create_directories(object.parent_path());
    make_file(object, 1048576 * (i + 1) + static_cast<unsigned>(i));
    digests.push_back(dubloom::sha256_file(object));
    files.push_back({{"key", key}, {"url", storage_.download_link(BUCKET, REGION, key)}, {"sha256", digests.back()}});
  }
  const Json manifest = {{"files", files}};
  service_.reply("GET", ".*/artifacts", 200, ok(manifest));
  storage_.add_fault({.operation = storage::Operation::get_object, .key = "tasks/t1/clip1.wav", .status = 403});
  auto api = client();
  std::vector<std::thread> threads;
  std::vector<std::string> errors(3);
  for (int i = 0; i < 3; ++i) {
    threads.emplace_back([&, i] {
      try {
        api->download(TASK, STEP, files[i]["key"], dir_ / ("clip" + std::to_string(i) + ".wav"), &manifest);
      } catch (const std::exception& error) {
        errors[i] = error.what();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(errors[i], "");
    const auto target = dir_ / ("clip" + std::to_string(i) + ".wav");
    EXPECT_EQ(dubloom::sha256_file(target), digests[i]);
    EXPECT_FALSE(fs::exists(target.string() + ".part"));
  }
  EXPECT_EQ(service_.request_count(), 1u);  // only the refused clip refreshed the manifest
}

}  // namespace
