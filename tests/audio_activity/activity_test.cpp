/*
 * Writes small WAV files with sound at known times, runs analyze() on them and checks the
 * intervals it returns. The tone helper builds each file from silence plus ranges of constant
 * level, so the loudness of a block can be worked out by hand. One table covers where intervals
 * start, end, join and split, and a second covers the loudness threshold. The last test covers
 * empty, unsupported and damaged files.
 */
#include "audio_activity/activity.hpp"

#include "audio_recovery/media_samples.hpp"
#include "common/json.hpp"
#include "common/wav.hpp"
#include "support/testing.hpp"

#include <gtest/gtest.h>

namespace dubloom::audio_activity {
namespace {

using dubloom::testing::TempDir;

// A 16-bit file of `seconds` of silence at `rate` with the given [from, to) second ranges
// held at a constant value (per channel).
std::filesystem::path tone_file(const TempDir& dir, int rate, int channels, double seconds,
                                const std::vector<std::pair<double, double>>& loud,
                                std::vector<std::int16_t> level = {1000, 1000}) {
  // The file name is fixed, so a second call in the same directory replaces the first file; the
  // callers make a new directory for each case.
  const auto path = dir / "t.wav";
  wav::Writer writer(path, {.channels = channels, .sample_rate = rate, .sample_width = 2});
  // Adding 0.5 rounds to the nearest frame, so a product such as 1.38 * rate that lands just below
  // a whole number does not lose a frame.
  const auto frames = static_cast<std::int64_t>(seconds * rate + 0.5);
  std::vector<std::int16_t> samples(static_cast<std::size_t>(frames) * channels, 0);
  // Ranges are half-open and samples are interleaved by channel. A range must lie within the file,
  // and level needs an entry for each channel, since neither is checked here.
  for (const auto& [from, to] : loud)
    for (auto f = static_cast<std::int64_t>(from * rate + 0.5); f < static_cast<std::int64_t>(to * rate + 0.5); ++f)
      for (int c = 0; c < channels; ++c) samples[f * channels + c] = level[c];
  writer.write_samples(samples.data(), samples.size());
  writer.close();
  return path;
}

TEST(Analyze, IntervalsOfSound) {
  struct Case {
    const char* name;
    int rate;
    double seconds;
    std::vector<std::pair<double, double>> loud;
    const char* expected;
  };
  // Sound is widened by 0.04 s on both sides and clipped to the file: 1.98 to 2.0 becomes 1.94 to
  // 2.0. At 44100 Hz the 1.01 s file ends in half a 0.02 s block, which still counts.
  const std::vector<Case> cases = {
      {"silence", 32000, 2.0, {}, "[]"},
      {"one block at the start", 32000, 2.0, {{0.0, 0.02}}, "[[0.0,0.06]]"},
      {"pause of 0.36 s bridged", 32000, 3.0, {{1.0, 1.02}, {1.38, 1.40}}, "[[0.96,1.44]]"},
      {"pause of 0.4 s splits", 32000, 3.0, {{1.0, 1.02}, {1.42, 1.44}}, "[[0.96,1.06],[1.38,1.48]]"},
      {"block at the end", 32000, 2.0, {{1.98, 2.0}}, "[[1.94,2.0]]"},
      {"short last block", 44100, 1.01, {{1.0, 1.01}}, "[[0.96,1.01]]"},
      {"consecutive blocks join", 50, 2.0, {{0.5, 1.5}}, "[[0.46,1.54]]"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const auto intervals = analyze(tone_file(dir, c.rate, 1, c.seconds, c.loud));
    EXPECT_EQ(dump(Json(intervals)), c.expected) << c.name;
  }
}

TEST(Analyze, ThresholdOnTheRootMeanSquareOfAllChannels) {
  struct Case {
    int channels;
    std::vector<std::int16_t> level;
    bool active;
  };
  // Two channels at -32768 sum to 2^31 for a single frame, one more than a signed 32-bit integer
  // can hold, so this case needs a wider sum.
  const std::vector<Case> cases = {
      {1, {33, 0}, true},    // 33 ≥ 32.768
      {1, {32, 0}, false},
      {1, {-33, 0}, true},
      {2, {46, 0}, false},   // sqrt(46² / 2) = 32.53
      {2, {47, 0}, true},    // sqrt(47² / 2) = 33.23
      {2, {-32768, -32768}, true},
  };
  for (const auto& c : cases) {
    TempDir dir;
    // The sound fills 0.5 to 0.52 s, exactly one 0.02 s block, so no silence dilutes its level.
    const auto intervals = analyze(tone_file(dir, 32000, c.channels, 1.0, {{0.5, 0.52}}, c.level));
    EXPECT_EQ(!intervals.empty(), c.active) << c.channels << " " << c.level[0];
  }
}

TEST(Analyze, EmptyAndUnsupportedFiles) {
  TempDir dir;
  { wav::Writer(dir / "empty.wav", {}).close(); }
  EXPECT_TRUE(analyze(dir / "empty.wav").empty());

  // A valid WAV file with 24-bit samples, so the refusal is about the sample format and not the
  // container.
  dubloom::testing::ffmpeg({"-f", "lavfi", "-i", "sine=duration=0.2", "-c:a", "pcm_s24le",
                            (dir / "24.wav").string()});
  try {
    analyze(dir / "24.wav");
    // FAIL() returns from the test, so the junk file below is not tried if this one is accepted.
    FAIL() << "no error";
  } catch (const wav::FormatError& e) {
    EXPECT_STREQ(e.what(), "Expected PCM16");
  }
  dubloom::testing::write_file(dir / "junk.wav", "RIFX....WAVE");
  EXPECT_THROW(analyze(dir / "junk.wav"), wav::FormatError);
}

}  // namespace
}  // namespace dubloom::audio_activity
