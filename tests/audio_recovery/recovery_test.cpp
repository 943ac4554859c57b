/*
 * Checks the rebuilding of a damaged sound track from the smallest part up: interval arithmetic
 * first, then one decoded window, then the whole track with its silence report, and last the
 * reading of a stored report. Windows are tested against a fake decoder that replays prepared
 * output, whole tracks against one steered by environment variables, and both again with real
 * FFmpeg. The fake decoder's runs are read back from a log, so tests can check which stretches
 * were asked for. Positions are sample counts at 32000 per second, while reports use seconds.
 */
#include "audio_recovery/recovery.hpp"

#include "audio_recovery/media_samples.hpp"
#include "audio_recovery/mp4_chunks.hpp"
#include "common/error.hpp"
#include "common/wav.hpp"
#include "media/media.hpp"
#include "support/testing.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <sstream>

namespace dubloom::audio_recovery {
namespace {

using dubloom::testing::ScopedEnv;
using dubloom::testing::TempDir;
using dubloom::testing::read_file;
using dubloom::testing::write_file;

// One log line is one run of the tool, with tabs between arguments, so a path containing a space
// stays a single argument. A log that does not exist gives an empty list.
std::vector<std::vector<std::string>> calls(const std::filesystem::path& log) {
  std::vector<std::vector<std::string>> out;
  std::ifstream in(log);
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> args;
    std::stringstream words(line);
    std::string word;
    while (std::getline(words, word, '\t')) args.push_back(word);
    out.push_back(args);
  }
  return out;
}

// The bound i + 1 < size keeps the lookup inside the list even when the flag comes last or the
// list is empty. A missing flag gives an empty string, which then fails the comparison in the
// test.
std::string arg_after(const std::vector<std::string>& args, const std::string& flag) {
  for (std::size_t i = 0; i + 1 < args.size(); ++i)
    if (args[i] == flag) return args[i + 1];
  return "";
}

// Values run from 1 to 30000 and are never 0, so a zero sample in a rebuilt track can only be
// silence. Sample 29999 gives 30000 and sample 30000 starts again at 1.
std::int16_t pattern(std::int64_t sample) { return static_cast<std::int16_t>(sample % 30000 + 1); }

// Uses EXPECT rather than ASSERT because the ASSERT macros return without a value and so only
// compile in void functions.
std::vector<std::int16_t> samples_of(const std::filesystem::path& wav_path) {
  wav::Reader reader(wav_path);
  EXPECT_EQ(reader.channels(), 1);
  EXPECT_EQ(reader.sample_rate(), 32000);
  std::vector<std::int16_t> all, part;
  while (reader.read_samples(1 << 16, part) > 0) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// ---- gaps ------------------------------------------------------------------------------------

TEST(Gaps, MissingStretchesOfTheCoverage) {
  struct Case {
    std::vector<Interval> coverage;
    std::int64_t total;
    std::vector<Interval> missing;
  };
  // Intervals include their start and exclude their end, so {0, 5} and {5, 10} leave no gap. The
  // input may be unsorted, overlapping, nested or reach outside the track: {5, 8}, {0, 3}, {2, 6}
  // together cover 0 to 8 and leave {8, 10}, and {1, 4} inside {0, 5} must not pull the covered
  // end back to 4.
  const std::vector<Case> cases = {
      {{}, 10, {{0, 10}}},
      {{{2, 4}}, 10, {{0, 2}, {4, 10}}},
      {{{5, 8}, {0, 3}, {2, 6}}, 10, {{8, 10}}},
      {{{-5, 3}, {8, 20}}, 10, {{3, 8}}},
      {{{0, 5}, {1, 4}}, 10, {{5, 10}}},
      {{{0, 5}, {5, 10}}, 10, {}},
      {{}, 0, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(gaps(c.coverage, c.total), c.missing);
}

// ---- decode_window against a replayed tool --------------------------------------------------

class Replay : public ::testing::Test {
 protected:
  // Sets what the next run of the fake decoder prints on each stream and its exit status. Call it
  // before decode_window; a later call replaces the earlier recording.
  void play(const std::string& err, const std::string& out, int status) {
    write_file(dir / "err", err);
    write_file(dir / "out", out);
    write_file(dir / "status", std::to_string(status));
  }
  // Only pts and nb_samples vary. The pts_time stays at 0.1 for every frame, so a position taken
  // from it instead of from pts would fail the tests.
  static std::string frame_line(std::int64_t pts, std::int64_t samples) {
    return "[Parsed_ashowinfo_2 @ 0x55d0] n:0 pts:" + std::to_string(pts) +
           " pts_time:0.1 pos:-1 fmt:s16 channels:1 chlayout:mono rate:32000 nb_samples:" +
           std::to_string(samples) + " checksum:0\n";
  }
  // Two bytes per sample, as in 16-bit mono. A different fill letter for each frame shows which
  // frame the returned bytes came from.
  static std::string pcm(std::int64_t samples, char fill) { return std::string(2 * samples, fill); }

  // Must stay declared before the two variables below: members are initialised in declaration
  // order, and both take their value from this folder.
  TempDir dir;
  ScopedEnv replay{"FAKE_REPLAY", dir.path().string()};
  ScopedEnv log{"FAKE_LOG", (dir / "calls").string()};
};

TEST_F(Replay, RunsTheToolWithTheWindowArguments) {
  play("", "", 0);
  decode_window(FAKE_DECODER, "/videos/in put.mp4", 0, 320000);
  decode_window(FAKE_DECODER, "/videos/in put.mp4", 100000, 16000);
  const auto made = calls(dir / "calls");
  ASSERT_EQ(made.size(), 2u);
  // 320000 samples are 10.0 seconds. The input limit -t is 0.1 second longer than the window, and
  // atrim then cuts the sound to the exact length.
  const std::vector<std::string> expected = {
      "-nostdin", "-hide_banner", "-loglevel", "info", "-fflags", "+discardcorrupt",
      "-ss", "0.0", "-t", "10.1", "-i", "/videos/in put.mp4", "-map", "0:a:0", "-vn", "-sn",
      "-dn", "-af", "atrim=duration=10.0,aresample=32000:osf=s16:ochl=mono,ashowinfo",
      "-c:a", "pcm_s16le", "-f", "s16le", "pipe:1"};
  EXPECT_EQ(made[0], expected);
  // 100000 / 32000 = 3.125 seconds for the start, and 16000 / 32000 = 0.5 for the length, which
  // becomes 0.6 with the margin.
  EXPECT_EQ(arg_after(made[1], "-ss"), "3.125");
  EXPECT_EQ(arg_after(made[1], "-t"), "0.6");
  EXPECT_EQ(arg_after(made[1], "-af"), "atrim=duration=0.5,aresample=32000:osf=s16:ochl=mono,ashowinfo");
}

TEST_F(Replay, FramesAreClippedToTheWindowAndStopWhereTheirBytesEnd) {
  // Window of 500 samples from 32000: a frame starting before it, one running past its end,
  // one wholly after it, then one whose bytes never arrived and one more behind it.
  const std::string err = "Input #0, mov\n" + frame_line(-100, 300) + "noise line\n" +
                          frame_line(200, 400) + frame_line(600, 100) + frame_line(700, 100) +
                          frame_line(800, 10);
  // The bytes follow the order of the frame lines, so a frame outside the window still uses up its
  // share. The last piece holds 99 samples where its line announces 100.
  const std::string out = pcm(300, 'a') + pcm(400, 'b') + pcm(100, 'c') + pcm(99, 'd');
  play(err, out, 0);
  const auto frames = decode_window(FAKE_DECODER, "/in.mp4", 32000, 500);
  // The first frame spans -100 to 200, loses its first 100 samples and lands at 32000 with 200
  // left. The second spans 200 to 600, is cut at 500 and lands at 32000 + 200 = 32200 with 300
  // left.
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].position, 32000);
  EXPECT_EQ(frames[0].pcm, pcm(200, 'a'));
  EXPECT_EQ(frames[1].position, 32200);
  EXPECT_EQ(frames[1].pcm, pcm(300, 'b'));
}

TEST_F(Replay, FailuresWithoutFrames) {
  struct Case {
    std::string err;
    int status;
    std::optional<std::string> code;  // nothing: an empty result
  };
  // Damage in the sound gives an empty result even with a failing exit status, so that one bad
  // window does not end a recovery. Other failures throw. A refused permission has its own code
  // only when the message concerns the input; the same words about /other.mp4 give the general
  // code.
  const std::vector<Case> cases = {
      {"Error while decoding stream #0:0: INVALID DATA found when processing input\n", 69, std::nullopt},
      {"[aac @ 0x1] Error submitting packet to decoder: x\n", 1, std::nullopt},
      {"Error reinitializing filters!\n", 1, std::nullopt},
      {"Output file is empty, nothing was written\n", 1, std::nullopt},
      {"", 0, std::nullopt},
      {"Unknown encoder 'pcm_s16le'\n", 1, "MEDIA_RECOVERY_FAILED"},
      {"Error opening input file /in.mp4.\nError opening input files: Permission denied\n", 1,
       "MEDIA_PERMISSION"},
      {"/in.mp4: Permission denied\n", 1, "MEDIA_PERMISSION"},
      {"/in.mp4: Operation not permitted\n", 1, "MEDIA_PERMISSION"},
      {"/other.mp4: Permission denied\n", 1, "MEDIA_RECOVERY_FAILED"},
  };
  for (const auto& c : cases) {
    play(c.err, "", c.status);
    // Both ways out are checked: a case that expects a code fails at EXPECT_FALSE if nothing is
    // thrown, and a case without one fails in the handler if something is.
    try {
      const auto frames = decode_window(FAKE_DECODER, "/in.mp4", 0, 32000);
      EXPECT_FALSE(c.code) << c.err;
      EXPECT_TRUE(frames.empty());
    } catch (const ClientError& e) {
      EXPECT_EQ(std::optional<std::string>(e.code()), c.code) << c.err;
    }
  }
  // A failed run keeps the frames it completed, whatever its log says.
  play(frame_line(0, 10) + "Unknown failure\n", pcm(10, 'x'), 1);
  EXPECT_EQ(decode_window(FAKE_DECODER, "/in.mp4", 0, 32000).size(), 1u);
}

// ---- recover against a synthetic decoder ----------------------------------------------------

class Synthetic : public ::testing::Test {
 protected:
  // The damage is a comma-separated list of sample ranges, and frame is the decoder's frame length
  // in samples. A frame touched by damage is lost whole, so ranges that should keep their exact
  // edges must start and end on multiples of it. The variables stay set until recover has
  // returned.
  Json run(double duration, const std::string& damage, std::int64_t frame = 1024,
           bool flaky = false, std::vector<int>* progress = nullptr) {
    ScopedEnv d("FAKE_DAMAGE", damage);
    ScopedEnv f("FAKE_FRAME", std::to_string(frame));
    ScopedEnv k("FAKE_FLAKY", flaky ? std::optional<std::string>("1") : std::nullopt);
    return recover("/source.mp4", target, duration, FAKE_DECODER,
                   [&](int p) { if (progress) progress->push_back(p); });
  }
  std::vector<std::vector<std::string>> made() { return calls(dir / "calls"); }

  TempDir dir;
  std::filesystem::path target = dir / "preparing-source.wav";
  // Holds no value here, unlike in the Replay fixture, so the decoder makes its own sound.
  ScopedEnv replay{"FAKE_REPLAY", std::nullopt};
  ScopedEnv log{"FAKE_LOG", (dir / "calls").string()};
};

TEST_F(Synthetic, ShortFinalGapStaysSilentWithoutRetry) {
  const auto report = run(10.0, "318400-320000", 1600);
  // The missing 1600 samples are 0.05 second, from 318400 / 32000 = 9.95 to the end. The single
  // run is the ten-second window itself, so no second attempt was made.
  EXPECT_EQ(made().size(), 1u);
  EXPECT_EQ(report_text(report),
            R"({"version": 1, "duration": 10.0, "silence_seconds": 0.05, "intervals": [{"start": 9.95, "end": 10.0}]})");
  const auto samples = samples_of(target);
  ASSERT_EQ(samples.size(), 320000u);
  EXPECT_EQ(samples[318399], pattern(318399));
  EXPECT_EQ(samples[318400], 0);
}

TEST_F(Synthetic, LongGapIsRetriedInOneSecondPieces) {
  const auto report = run(10.0, "100000-180000", 800);
  const auto runs = made();
  ASSERT_EQ(runs.size(), 4u);
  // The gap is 80000 samples, or 2.5 seconds from 3.125, and splits into pieces of 1, 1 and 0.5
  // seconds, each asked for with the 0.1 second margin. Run 0 is the full window, hence the index
  // i + 1 below.
  const std::vector<std::pair<std::string, std::string>> pieces = {
      {"3.125", "1.1"}, {"4.125", "1.1"}, {"5.125", "0.6"}};
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    EXPECT_EQ(arg_after(runs[i + 1], "-ss"), pieces[i].first);
    EXPECT_EQ(arg_after(runs[i + 1], "-t"), pieces[i].second);
  }
  // The three failed pieces touch one another and are reported as one interval.
  EXPECT_EQ(report["intervals"], Json::parse(R"([{"start": 3.125, "end": 5.625}])"));
  EXPECT_EQ(report["silence_seconds"], 2.5);
}

TEST_F(Synthetic, RetriesFillTheGapAtItsOwnPosition) {
  const auto report = run(10.0, "100000-180000", 800, /*flaky=*/true);
  // A track recovered in full still gets a report, with zero silence; read_report treats such a
  // report as none.
  EXPECT_EQ(report_text(report),
            R"({"version": 1, "duration": 10.0, "silence_seconds": 0.0, "intervals": []})");
  const auto samples = samples_of(target);
  ASSERT_EQ(samples.size(), 320000u);
  // Comparing each sample with its own index also catches a retried piece written at the wrong
  // offset, which a check for non-zero samples would miss.
  for (std::int64_t i = 0; i < 320000; ++i)
    ASSERT_EQ(samples[i], pattern(i)) << "sample " << i;
}

TEST_F(Synthetic, GapAcrossAWindowBoundaryIsOneInterval) {
  const auto report = run(20.0, "310000-330000", 1000);
  // Windows meet at sample 320000, so each loses 10000 samples, 0.3125 second, on its side of the
  // 10-second mark. The two halves must be joined in the report.
  EXPECT_EQ(report["intervals"], Json::parse(R"([{"start": 9.6875, "end": 10.3125}])"));
}

TEST_F(Synthetic, TrackHasTheFullLengthWithSilenceOnlyWhereNothingDecoded) {
  std::vector<int> progress;
  const auto report = run(25.3, "400000-410000,700000-700001", 1000, false, &progress);
  // The windows end at 10, 20 and 25.3 seconds: 10 / 25.3 gives 39 percent and 20 / 25.3 gives 79,
  // both rounded down. The last window reports 99, not 100.
  EXPECT_EQ(progress, (std::vector<int>{39, 79, 99}));
  // The single damaged sample at 700000 costs its whole frame of 1000, so the second interval runs
  // to 701000 / 32000 = 21.90625.
  EXPECT_EQ(report["intervals"],
            Json::parse(R"([{"start": 12.5, "end": 12.8125}, {"start": 21.875, "end": 21.90625}])"));
  const auto samples = samples_of(target);
  ASSERT_EQ(samples.size(), 809600u);
  for (std::int64_t i = 0; i < 809600; ++i) {
    const bool silent = (i >= 400000 && i < 410000) || (i >= 700000 && i < 701000);
    ASSERT_EQ(samples[i], silent ? 0 : pattern(i)) << "sample " << i;
  }
}

TEST_F(Synthetic, NothingDecodedAtAllFails) {
  try {
    // The damage covers all 2.0 * 32000 samples. Empty windows are tolerated one by one, but a
    // track without any decoded sample is an error.
    run(2.0, "0-64000");
    FAIL() << "no error";
  } catch (const ClientError& e) {
    EXPECT_EQ(e.code(), "MEDIA_DECODE_FAILED");
    EXPECT_EQ(e.message(), "整条音轨均无法恢复，未生成全静音素材；请重新获取原视频");
  }
}

// ---- real FFmpeg -----------------------------------------------------------------------------

class RealSource : public ::testing::Test {
 protected:
  // Runs once for the suite, and the tests share the clean file. A test that needs damage must
  // work on a copy or a file of its own.
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    clean_ = dir_->path() / "clean.mp4";
    dubloom::testing::ffmpeg({"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100:duration=30",
                              "-c:a", "aac", "-b:a", "128k", clean_.string()});
  }
  static void TearDownTestSuite() { delete dir_; }
  static inline TempDir* dir_ = nullptr;
  static inline std::filesystem::path clean_;
};

TEST_F(RealSource, CleanWindowDecodesEverySample) {
  const auto frames = decode_window(media::binary("ffmpeg"), clean_, 320000, 320000);
  std::vector<Interval> coverage;
  for (const auto& f : frames)
    coverage.push_back({f.position, f.position + static_cast<std::int64_t>(f.pcm.size() / 2)});
  std::int64_t covered = 0;
  for (const auto& c : coverage) covered += c.end - c.start;
  EXPECT_EQ(covered, 320000);
  // Frame positions count from the start of the track, while gaps counts from 0 to the given
  // total, so the window's start is taken off. Together with the sum above this also rules out
  // overlaps, which could otherwise hide a hole of the same size.
  std::vector<Interval> shifted;
  for (const auto& c : coverage) shifted.push_back({c.start - 320000, c.end - 320000});
  EXPECT_TRUE(gaps(shifted, 320000).empty());
}

TEST_F(RealSource, DamagedPacketsBecomeReportedSilence) {
  const auto damaged = dir_->path() / "damaged.mp4";
  std::filesystem::copy_file(clean_, damaged, std::filesystem::copy_options::overwrite_existing);
  dubloom::testing::damage_payload(damaged, 0.5, 4096);
  const auto target = dir_->path() / "rebuilt.wav";
  std::vector<int> progress;
  const auto report = recover(damaged, target, 30.0, media::binary("ffmpeg"),
                              [&](int p) { progress.push_back(p); });
  EXPECT_EQ(progress.back(), 99);
  const auto samples = samples_of(target);
  ASSERT_EQ(samples.size(), 960000u);

  ASSERT_FALSE(report["intervals"].empty());
  const double silence = report["silence_seconds"].get<double>();
  EXPECT_GT(silence, 0.0);
  EXPECT_LT(silence, 2.0);
  for (const auto& row : report["intervals"]) {
    const double start = row["start"].get<double>(), end = row["end"].get<double>();
    EXPECT_GT(start, 12.0);
    EXPECT_LT(end, 18.0);
    // Turns the reported seconds back into sample indexes, so the report and the written track are
    // held to the same positions.
    for (auto i = static_cast<std::int64_t>(start * 32000); i < static_cast<std::int64_t>(end * 32000); ++i)
      ASSERT_EQ(samples[i], 0) << i;
  }
  // The tone is there on both sides of the damage.
  const auto loud = [&](std::int64_t from) {
    // 3200 samples are a tenth of a second, 44 periods of the 440 Hz tone, so the peak is sure to
    // be met wherever the stretch begins.
    int peak = 0;
    for (auto i = from; i < from + 3200; ++i) peak = std::max(peak, std::abs(int(samples[i])));
    return peak > 1000;
  };
  EXPECT_TRUE(loud(32000 * 2));
  EXPECT_TRUE(loud(32000 * 11));
  EXPECT_TRUE(loud(32000 * 19));
  EXPECT_TRUE(loud(32000 * 29));

  // The stored form reads back unchanged.
  write_file(dir_->path() / REPORT, report_text(report));
  EXPECT_EQ(read_report(dir_->path()), report);
}

TEST_F(RealSource, PictureAndSoundSourceWhoseExtractionFailsIsRebuilt) {
  const auto source = dir_->path() / "interleaved.mp4";
  dubloom::testing::ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=160x120:rate=25:duration=20",
                            "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=20",
                            "-c:v", "libx264", "-preset", "ultrafast", "-c:a", "aac", source.string()});
  auto bytes = read_file(source);
  ASSERT_GE(dubloom::testing::damage_sound(bytes, 2, 3072), 2u);
  write_file(source, bytes);

  // The ordinary extraction of the source track stops at the damage as a decode failure.
  TempDir logs;
  ScopedEnv log_folder("LOCALAPPDATA", logs.path().string());
  try {
    // The -xerror option makes FFmpeg stop at an error; without it the damage could be passed over
    // and the run could succeed.
    media::run({"-xerror", "-i", source, "-map", "0:a:0", "-vn", "-af", "aresample=async=1:first_pts=0",
                "-ac", "1", "-ar", "32000", "-c:a", "pcm_s16le", dir_->path() / "plain.wav"});
    FAIL() << "the damaged source extracted cleanly";
  } catch (const ClientError& e) {
    EXPECT_EQ(e.code(), "MEDIA_DECODE_FAILED");
  }

  const auto target = dir_->path() / "interleaved.wav";
  const auto report = recover(source, target, 20.0, media::binary("ffmpeg"));
  const auto samples = samples_of(target);
  ASSERT_EQ(samples.size(), 640000u);
  ASSERT_FALSE(report["intervals"].empty());
  for (const auto& row : report["intervals"]) {
    for (auto i = static_cast<std::int64_t>(row["start"].get<double>() * 32000);
         i < static_cast<std::int64_t>(row["end"].get<double>() * 32000); ++i)
      ASSERT_EQ(samples[i], 0) << i;
  }
  EXPECT_GT(report["silence_seconds"].get<double>(), 0.0);
  EXPECT_LT(report["silence_seconds"].get<double>(), 2.0);
}

TEST_F(RealSource, WhollyUndecodableTrackFails) {
  const auto broken = dir_->path() / "undecodable.mp4";
  dubloom::testing::ffmpeg({"-f", "lavfi", "-i", "sine=duration=3", "-c:a", "aac", broken.string()});
  dubloom::testing::damage_payload(broken, 0.0, 0, /*zeros=*/true);
  try {
    recover(broken, dir_->path() / "none.wav", 3.0, media::binary("ffmpeg"));
    FAIL() << "no error";
  } catch (const ClientError& e) {
    // The same code and message as for the synthetic decoder, here reached through FFmpeg's own
    // output.
    EXPECT_EQ(e.code(), "MEDIA_DECODE_FAILED");
    EXPECT_EQ(e.message(), "整条音轨均无法恢复，未生成全静音素材；请重新获取原视频");
  }
}

// ---- read_report -----------------------------------------------------------------------------

TEST(ReadReport, DeepWideAndOversizedReportsAreReadOrRefusedQuickly) {
  const std::string head = R"({"version": 1, "duration": 100000.0, "silence_seconds": 0.5, "intervals": [)";
  std::string deep = head + R"({"start": 1.0, "end": 1.5, "x": )";
  // Builds valid JSON nested 50000 objects deep under a key the report does not use. It is refused
  // for its depth, although its interval alone would be acceptable.
  for (int i = 0; i < 50000; ++i) deep += "{\"a\":";
  deep += "1";
  for (int i = 0; i < 50000; ++i) deep += ",\"b\":2}";
  deep += "}]}";
  std::string wide = head;
  // Large but flat: 200000 equal intervals and as many extra keys, about 7.5 MB, must be accepted.
  // The repeated intervals also show that neither duplicates nor a total differing from
  // silence_seconds lead to refusal.
  for (int i = 0; i < 200000; ++i) wide += std::string(i ? "," : "") + R"({"start": 1.0, "end": 1.5})";
  wide += R"(], "extra": {)";
  for (int i = 0; i < 200000; ++i) wide += (i ? ",\"" : "\"") + std::to_string(i) + "\":1";
  wide += "}}";
  TempDir dir;
  write_file(dir / REPORT, deep);
  EXPECT_TRUE(read_report(dir.path()).is_null());
  write_file(dir / REPORT, wide);
  EXPECT_EQ(read_report(dir.path())["intervals"].size(), 200000u);
  // The padding is 65 * 1048576 = 68157440 spaces, which makes an otherwise well-formed report too
  // large to be read.
  write_file(dir / REPORT, head + "]," + R"("pad": ")" + std::string(65 << 20, ' ') + "\"}");
  EXPECT_TRUE(read_report(dir.path()).is_null());
}

TEST(ReadReport, AcceptsOnlyValidReportsWithSilence) {
  struct Case {
    std::optional<std::string> text;  // nothing: no file
    bool accepted;
  };
  // Silence must be a number above zero, and an interval needs 0 <= start < end. An end 0.001 past
  // the duration still passes, while the interval from 10.0 to 10.002 does not. The duration may
  // be absent only when the list is empty.
  const std::vector<Case> cases = {
      {R"({"version": 1, "duration": 10.0, "silence_seconds": 0.5, "intervals": [{"start": 1.0, "end": 1.5}], "extra": "kept"})", true},
      {R"({"version": 1, "duration": 10.0, "silence_seconds": 0.001, "intervals": [{"start": 9.999, "end": 10.001}]})", true},
      {R"({"version": 1, "duration": 10.0, "silence_seconds": 0.002, "intervals": [{"start": 10.0, "end": 10.002}]})", false},
      {R"({"version": 1, "silence_seconds": 0.5, "intervals": []})", true},
      {R"({"version": 1, "silence_seconds": 0.5, "intervals": [{"start": 1.0, "end": 1.5}]})", false},
      {R"({"version": 1, "duration": 10.0, "silence_seconds": 0.0, "intervals": []})", false},
      {R"({"version": 2, "duration": 10.0, "silence_seconds": 0.5, "intervals": []})", false},
      {R"({"duration": 10.0, "silence_seconds": 0.5, "intervals": []})", false},
      {R"({"version": 1, "duration": 10.0, "silence_seconds": "0.5", "intervals": []})", false},
      {R"({"version": 1, "duration": 10.0, "silence_seconds": 0.5, "intervals": {}})", false},
      {R"({"version": 1, "duration": 10.0, "silence_seconds": 0.5, "intervals": [{"start": 1.0}]})", false},
      {R"({"version": 1, "duration": 10.0, "silence_seconds": 0.5, "intervals": [{"start": 2.0, "end": 2.0}]})", false},
      {R"({"version": 1, "duration": 10.0, "silence_seconds": 0.5, "intervals": [{"start": -0.5, "end": 0.5}]})", false},
      {R"({"version": 1, "duration": 10.0, "silence_seconds": 0.5, "intervals": [[1.0, 1.5]]})", false},
      {R"([1, 2])", false},
      {R"({"version": 1,)", false},
      {std::nullopt, false},
  };
  for (const auto& c : cases) {
    // A new folder for each case, so that the case without a file does not find the report of the
    // one before.
    TempDir dir;
    if (c.text) write_file(dir / REPORT, *c.text);
    const auto report = read_report(dir.path());
    if (c.accepted) {
      // Compares with the whole parsed text, so keys the reader does not know, such as "extra",
      // must be kept.
      EXPECT_EQ(report, parse(*c.text)) << *c.text;
    } else {
      EXPECT_TRUE(report.is_null()) << c.text.value_or("(no file)");
    }
  }
}

}  // namespace
}  // namespace dubloom::audio_recovery
