/*
 * Checks where language samples and reference clips are cut from a track, and that the resulting
 * files have the right format and length. The fixture's ffmpeg is a script that appends its
 * arguments to a file and then becomes the real tool, so a test can compare both the exact -ss and
 * -t texts and the audio produced. Tracks are written directly as WAV, so the recorded calls come
 * from the code under test alone. The record grows with every call, so tests that loop must delete
 * it before each case.
 */
#include "media/media.hpp"

#include "common/wav.hpp"
#include "media_support.hpp"

#include <gtest/gtest.h>

namespace dubloom::media {
namespace {

namespace fs = std::filesystem;
using dubloom::testing::FakeRoot;
using dubloom::testing::read_file;
using dubloom::testing::TempDir;

// A mono 16-bit track of the given length, silent before loud_from seconds and a square wave
// of amplitude 1000 (mean square 10^6) from there on.
void track(const fs::path& path, int rate, int channels, double seconds, double loud_from) {
  wav::Writer out(path, {channels, rate, 2});
  // Rounding keeps the frame counts exact when a product such as 32.3 * 32000 falls just below a
  // whole number; cutting it off could move the loud part by a frame.
  const auto frames = static_cast<std::int64_t>(std::llround(seconds * rate));
  const auto loud = static_cast<std::int64_t>(std::llround(loud_from * rate));
  std::vector<std::int16_t> block;
  for (std::int64_t i = 0; i < frames; ++i)
    for (int c = 0; c < channels; ++c)
      block.push_back(i < loud ? 0 : (i % 2 ? 1000 : -1000));
  out.write_samples(block.data(), block.size());
  out.close();
}

// A root whose ffmpeg records each call's arguments (one per line, calls separated by "--")
// before running the real one.
class Recorded : public ::testing::Test {
 protected:
  FakeRoot root_;
  TempDir dir_;
  TempDir workspace_;
  void SetUp() override {
    // The "--" after the arguments marks the end of a call. exec hands the process over to the
    // real tool, so its exit status and output reach the caller unchanged.
    root_.script("ffmpeg", "printf '%s\\n' \"$@\" -- >> '" + (dir_ / "calls").string() + "'\nexec '" +
                               testing::real_tool("ffmpeg") + "' \"$@\"\n");
    // The fake root replaces the lookup for both tools, so ffprobe has to be linked in as well.
    root_.link_real("ffprobe");
  }
  // Per call: the values after "-ss" and after "-t".
  std::vector<std::pair<std::string, std::string>> cuts() const {
    std::vector<std::pair<std::string, std::string>> out;
    std::vector<std::string> words;
    std::string text = read_file(dir_ / "calls"), word;
    for (char c : text) {
      if (c != '\n') { word += c; continue; }
      if (word == "--") {
        std::pair<std::string, std::string> cut;
        // Stops one word early because the value is read from the next word. An option that is
        // absent leaves its text empty.
        for (std::size_t i = 0; i + 1 < words.size(); ++i) {
          if (words[i] == "-ss") cut.first = words[i + 1];
          if (words[i] == "-t") cut.second = words[i + 1];
        }
        out.push_back(cut);
        words.clear();
      } else {
        words.push_back(word);
      }
      word.clear();
    }
    return out;
  }
  static void expect_sample(const fs::path& path, double seconds) {
    wav::Reader sample(path);
    EXPECT_EQ(sample.channels(), 1);
    // The samples come out at 24 kHz even when the source track has 32 kHz.
    EXPECT_EQ(sample.sample_rate(), 24000);
    EXPECT_NEAR(sample.duration(), seconds, 0.01) << path;
  }
};

TEST_F(Recorded, SamplesStartBeforeTheFirstLoudBlock) {
  // 90 s at 32 kHz, loud from 32.3 s: the scan from 0 finds block 323, the one from 30
  // block 23, the one from 60 block 0.
  track(dir_ / "track.wav", 32000, 1, 90, 32.3);
  std::vector<int> reported;
  const auto paths = language_samples(dir_ / "track.wav", workspace_.path(), [&](int p) { reported.push_back(p); });
  ASSERT_EQ(paths.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(paths[i], workspace_ / ("language_sample_" + std::to_string(i) + ".wav"));
    expect_sample(paths[i], 30);
  }
  const double d = 90.0;
  // A start is the scan position plus the block number in tenths of a second, less 0.1 s of
  // lead-in: 0 + 32.3 - 0.1 is about 32.2. Block 0 has nothing before it, so the third stays at
  // 60. The sums follow the order of the real calculation, since another order could round
  // differently and change the shortest text.
  const auto expected = std::vector<std::pair<std::string, std::string>>{
      {shortest(0 + 323.0 / 10 - 0.1), "30"},
      {shortest(d / 3 + 23.0 / 10 - 0.1), "30"},
      {shortest(2 * d / 3), "30"},
  };
  EXPECT_EQ(cuts(), expected);
  EXPECT_FALSE(reported.empty());
}

TEST_F(Recorded, NumberFormsFollowTheArithmetic) {
  // Starts lie at 0, one third and two thirds of the track, and a length is 30 s or whatever is
  // left. For 40 s the second sample starts at 13.33 and has 26.67 s left, so it is not 30.
  struct Case {
    int rate;
    double seconds;
    double loud_from;
    std::vector<std::pair<std::string, std::string>> cuts;
  } cases[] = {
      // Loud from block 1: the first start stays the integer 0; the last sample is shorter.
      {24000, 50, 0.1, {{"0", "30"}, {shortest(50.0 / 3), "30"}, {shortest(2 * 50.0 / 3), shortest(50 - 2 * 50.0 / 3)}}},
      // Loud from block 2: the first start becomes the double 0.1.
      {32000, 40, 0.2, {{shortest(0 + 0.2 - 0.1), "30"}, {shortest(40.0 / 3), shortest(40 - 40.0 / 3)},
                        {shortest(2 * 40.0 / 3), shortest(40 - 2 * 40.0 / 3)}}},
      // Shorter than one block: nothing scanned, the positions are the starts.
      {32000, 0.05, 0, {{"0", "0.05"}, {shortest(0.05 / 3), shortest(0.05 - 0.05 / 3)},
                        {shortest(2 * 0.05 / 3), shortest(0.05 - 2 * 0.05 / 3)}}},
  };
  for (const auto& c : cases) {
    // The script appends, so calls from the previous case would otherwise be counted again.
    fs::remove(dir_ / "calls");
    track(dir_ / "track.wav", c.rate, 1, c.seconds, c.loud_from);
    language_samples(dir_ / "track.wav", workspace_.path(), {});
    EXPECT_EQ(cuts(), c.cuts) << c.seconds;
  }
  // The shortest cut is also checked as a file: about 0.017 s remain after two thirds of 0.05 s.
  expect_sample(workspace_ / "language_sample_2.wav", 0.05 - 2 * 0.05 / 3);
}

TEST_F(Recorded, SamplesNeedMono16BitAt24Or32Kilohertz) {
  struct Case {
    // Each case breaks one condition: an unsupported rate, a second channel, then another
    // unsupported rate.
    int rate;
    int channels;
  } cases[] = {{44100, 1}, {32000, 2}, {16000, 1}};
  for (const auto& c : cases) {
    track(dir_ / "track.wav", c.rate, c.channels, 1, 0);
    try {
      language_samples(dir_ / "track.wav", workspace_.path(), {});
      ADD_FAILURE() << c.rate << " " << c.channels;
    } catch (const ClientError& e) {
      EXPECT_EQ(e.message(), "语种采样需要24/32kHz单声道PCM音频");
    }
  }
  // No call was recorded, so the refusal comes before FFmpeg is started.
  EXPECT_FALSE(fs::exists(dir_ / "calls"));
}

TEST_F(Recorded, ReferenceClips) {
  track(dir_ / "voice.wav", 32000, 1, 20, 0);
  struct Case {
    // Start and length are JSON values because an integer and a double are written differently on
    // the command line.
    Json start;
    Json length;
    // The length is the smaller of the request and what is left of the 20 s. From 7.5 that is
    // 12.5. From 10 it is the computed double, hence "10.0", while a request that fits keeps its
    // own form, such as "15".
    std::pair<std::string, std::string> cut;
    double seconds;
  } cases[] = {
      {0, 15, {"0", "15"}, 15},
      {7.5, 15, {"7.5", "12.5"}, 12.5},
      {2, 12, {"2", "12"}, 12},
      {10, 15, {"10", "10.0"}, 10},
  };
  for (const auto& c : cases) {
    fs::remove(dir_ / "calls");
    std::vector<int> reported;
    const auto target = workspace_ / "reference.wav";
    EXPECT_EQ(reference(dir_ / "voice.wav", target, [&](int p) { reported.push_back(p); }, c.start, c.length),
              target);
    EXPECT_EQ(cuts().at(0), c.cut);
    expect_sample(target, c.seconds);
  }
  try {
    // Starting at 10.5 leaves 9.5 s, just under the minimum. The case above with exactly 10 s left
    // is still accepted.
    reference(dir_ / "voice.wav", workspace_ / "short.wav", {}, 10.5);
    ADD_FAILURE();
  } catch (const ClientError& e) {
    EXPECT_EQ(e.code(), "REFERENCE_TOO_SHORT");
    EXPECT_EQ(e.message(), "参考语音不足10秒，请选择一段10至20秒的独立参考音频");
  }
}

}  // namespace
}  // namespace dubloom::media
