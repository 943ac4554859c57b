// Clips fitted side by side: every clip exactly once, the same files as one by one.
#include "media/editing.hpp"

#include "composition_support.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace dubloom::media {
namespace {

namespace fs = std::filesystem;

TEST(ForEachIndex, EveryIndexOnceAndProgressOnTheCallersThread) {
  for (const unsigned workers : {1u, 3u, 8u}) {
    // Workers raise these counters at the same time, so they are atomic. The vector and the flag
    // below are plain, which is right just as long as progress runs on the calling thread, the
    // very thing the flag checks.
    std::vector<std::atomic<int>> seen(50);
    std::vector<std::size_t> finished;
    const auto caller = std::this_thread::get_id();
    bool elsewhere = false;
    for_each_index(
        seen.size(), workers, [&](std::size_t i) { ++seen[i]; },
        [&](std::size_t n) {
          elsewhere = elsewhere || std::this_thread::get_id() != caller;
          finished.push_back(n);
        });
    for (const auto& count : seen) EXPECT_EQ(count.load(), 1) << workers;
    EXPECT_FALSE(elsewhere);
    // Equal neighbours pass, but a count that goes back does not.
    EXPECT_TRUE(std::is_sorted(finished.begin(), finished.end()));
  }
  // With no indexes the work must not be called at all, whatever the number of workers.
  for_each_index(0, 4, [](std::size_t) { ADD_FAILURE(); });
  // A failure stops new work and is raised after every thread has stopped.
  std::atomic<int> ran{0};
  // Index 3 fails among the first handed out, while the others sleep 2 ms each, so much of the
  // range is still open. The counter is captured by reference, so a thread running on after the
  // throw would touch a dead variable.
  EXPECT_THROW(for_each_index(100, 4, [&](std::size_t i) {
                 ++ran;
                 if (i == 3) throw std::runtime_error("clip 3");
                 std::this_thread::sleep_for(std::chrono::milliseconds(2));
               }),
               std::runtime_error);
  EXPECT_LT(ran.load(), 100);
}

TEST(ParallelFit, SameFilesAsOneByOne) {
  testing::TempDir dir;
  const std::size_t count = 6;
  // The clips differ in length, from 1.0 to 1.5 s, so mixing up two indexes would show in the
  // files.
  for (std::size_t i = 0; i < count; ++i) testing::tone(dir / ("clip-" + std::to_string(i) + ".wav"), 1.0 + 0.1 * i);
  auto fit_all = [&](unsigned workers, const std::string& prefix) {
    for_each_index(count, workers, [&](std::size_t i) {
      const fs::path clip = dir / ("clip-" + std::to_string(i) + ".wav");
      fit_measured_audio(clip, 1.0 + 0.1 * i, dir / (prefix + std::to_string(i) + ".wav"), 0.0, 1.2, 10.0, {},
                         std::nullopt, std::nullopt, false);
    });
  };
  // Separate prefixes keep both sets of results. The byte comparison then shows state shared
  // between threads or an output written under the wrong index.
  fit_all(1, "one-");
  fit_all(4, "four-");
  for (std::size_t i = 0; i < count; ++i)
    EXPECT_EQ(testing::read_file(dir / ("one-" + std::to_string(i) + ".wav")),
              testing::read_file(dir / ("four-" + std::to_string(i) + ".wav")))
        << i;
}

}  // namespace
}  // namespace dubloom::media
