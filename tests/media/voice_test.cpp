// The voice track: fitting clips to their slots, streaming them into one track, one gain.
#include "media/editing.hpp"

#include "composition_support.hpp"
#include "platform/process.hpp"

#include <gtest/gtest.h>

namespace dubloom::media {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::tone;

struct Refusal {
  std::string message;
  std::string code;
};

template <typename Call>
Refusal refusal(Call call) {
  try {
    call();
  } catch (const ClientError& e) {
    return {e.message(), e.code()};
  }
  return {"accepted", ""};
}

double frames_of(const fs::path& file) { return static_cast<double>(wav::Reader(file).frames()); }

TEST(FitAudio, TempoFromSlotAndFloor) {
  TempDir dir;
  tone(dir / "nine.wav", 9.0);
  tone(dir / "ten.wav", 10.0);
  tone(dir / "twelve.wav", 12.0);
  // (clip, slow-down allowed, expected length of the fitted clip)
  const std::vector<std::tuple<const char*, bool, double>> cases = {
      {"ten.wav", false, 10.0},      // exactly the slot: 1.0
      {"nine.wav", false, 9.0},      // shorter, no slow-down: 1.0
      {"nine.wav", true, 9.0 / 0.95},  // shorter with slow-down: the floor 0.95
      {"twelve.wav", false, 10.0},   // 1.2
  };
  for (const auto& [clip, slowdown, expected] : cases) {
    const double fitted = fit_audio(dir / clip, dir / "fit.wav", 0.0, 10.0, 20.0, {}, std::nullopt, std::nullopt, slowdown);
    EXPECT_NEAR(fitted, expected, 0.01) << clip << " " << slowdown;
    const wav::Reader out(dir / "fit.wav");
    EXPECT_EQ(out.sample_rate(), 24000);
    EXPECT_EQ(out.channels(), 1);
    EXPECT_EQ(out.sample_width(), 2);
  }
}

TEST(FitAudio, TrimsAndTheSpeedLimit) {
  TempDir dir;
  tone(dir / "clip.wav", 1.5);
  const double limit = 1.4 + 0.001;
  // The trimmed length over a 1.0 s slot is the tempo.
  EXPECT_NEAR(fit_audio(dir / "clip.wav", dir / "a.wav", 0.0, 1.0, 5.0, {}, Json(0.0), Json(limit)), 1.0, 0.01);
  const auto too_fast = refusal([&] { fit_audio(dir / "clip.wav", dir / "b.wav", 0.0, 1.0, 5.0, {}, Json(0), Json(1.401)); });
  EXPECT_EQ(too_fast.message, "配音超过允许语速，未强制加速或截断");
  EXPECT_EQ(too_fast.code, "SPEECH_TOO_LONG");
  // Trim ends up to 0.03 s beyond the clip are accepted; a reversed, negative or further one is not.
  EXPECT_NEAR(fit_audio(dir / "clip.wav", dir / "c.wav", 0.0, 2.0, 5.0, {}, Json(0.1), Json(1.53)), 1.4, 0.01);
  for (const auto& [from, to] : std::vector<std::pair<Json, Json>>{
           {0.1, 1.531}, {1.0, 0.5}, {-0.1, 1.0}, {0.5, 0.5}, {"0", 1.0}}) {
    const auto bad = refusal([&] { fit_audio(dir / "clip.wav", dir / "d.wav", 0.0, 2.0, 5.0, {}, from, to); });
    EXPECT_EQ(bad.message, "配音边缘静音范围无效") << from << " " << to;
    EXPECT_EQ(bad.code, "INVALID_TIMELINE");
  }
  // Only one trim value: nothing is trimmed (1.5 s in a 1.2 s slot is 1.25).
  EXPECT_NEAR(fit_audio(dir / "clip.wav", dir / "e.wav", 0.0, 1.2, 5.0, {}, Json(0.4), std::nullopt), 1.2, 0.01);
}

TEST(FitAudio, SlotsAndTheEnd) {
  TempDir dir;
  tone(dir / "clip.wav", 1.4);
  for (const auto& [start, end] : std::vector<std::pair<double, double>>{
           {-0.1, 1.0}, {2.0, 2.0}, {3.0, 2.0}, {9.0, 11.01}, {NAN, 1.0}, {0.0, INFINITY}}) {
    const auto bad = refusal([&] { fit_audio(dir / "clip.wav", dir / "f.wav", start, end, 10.0, {}); });
    EXPECT_EQ(bad.message, "服务端返回的配音时间轴无效") << start << " " << end;
    EXPECT_EQ(bad.code, "INVALID_TIMELINE");
  }
  // Within output + 1 the slot is valid, but the fitted clip may not end after output + 0.01.
  const auto past = refusal([&] { fit_audio(dir / "clip.wav", dir / "g.wav", 9.0, 10.5, 10.0, {}); });
  EXPECT_EQ(past.message, "配音调整后超出视频结尾，已停止合成以避免截断");
  EXPECT_EQ(past.code, "SPEECH_TOO_LONG");
  EXPECT_NEAR(fit_audio(dir / "clip.wav", dir / "h.wav", 8.61, 10.5, 10.0, {}), 1.4, 0.001);
}

TEST(FitAudio, ProgressAgainstTheSlotEnd) {
  TempDir dir;
  tone(dir / "clip.wav", 2.0);
  std::vector<int> seen;
  fit_audio(dir / "clip.wav", dir / "fit.wav", 2.0, 4.0, 10.0, [&](int p) { seen.push_back(p); });
  ASSERT_FALSE(seen.empty());
  // 2 s of output against the slot end 4.0: never above 50.
  for (int p : seen) EXPECT_LE(p, 50);
}

class AssembleVoice : public ::testing::Test {
 protected:
  TempDir dir_;
  // A clip of the given number of samples at 24 kHz.
  fs::path clip(const std::string& name, std::int64_t frames) {
    testing::silence(dir_ / name, frames);
    return dir_ / name;
  }
  static Json starts(std::initializer_list<double> values) {
    Json out = Json::array();
    for (double v : values) out.push_back({{"start", v}});
    return out;
  }
};

TEST_F(AssembleVoice, PlacesClipsAndPads) {
  // A one-second tone at 0.5 s and one at 2.0 s in a 4 s track.
  tone(dir_ / "a.wav", 1.0);
  tone(dir_ / "b.wav", 1.0);
  assemble_voice({dir_ / "a.wav", dir_ / "b.wav"}, starts({0.5, 2.0}), dir_ / "voice.wav", 4.0);
  int rate = 0;
  const auto samples = testing::first_channel(dir_ / "voice.wav", rate);
  ASSERT_EQ(samples.size(), 96000u);
  EXPECT_EQ(testing::rms(samples, rate, 0.0, 0.5), 0.0);
  EXPECT_GT(testing::rms(samples, rate, 0.5, 1.5), 0.2);
  EXPECT_EQ(testing::rms(samples, rate, 1.5, 2.0), 0.0);
  EXPECT_GT(testing::rms(samples, rate, 2.0, 3.0), 0.2);
  EXPECT_EQ(testing::rms(samples, rate, 3.0, 4.0), 0.0);
  // Pairs up to the shorter list.
  assemble_voice({dir_ / "a.wav", dir_ / "b.wav"}, starts({0.5}), dir_ / "one.wav", 4.0);
  EXPECT_EQ(testing::rms(testing::first_channel(dir_ / "one.wav", rate), rate, 1.5, 4.0), 0.0);
}

TEST_F(AssembleVoice, OneSampleTolerances) {
  const double sample = 1.0 / 24000;
  // The second clip starts one sample before the first one ends: placed directly after it.
  assemble_voice({clip("a.wav", 24000), clip("b.wav", 100)}, starts({0.0, 1.0 - sample}), dir_ / "v.wav", 2.0);
  EXPECT_EQ(frames_of(dir_ / "v.wav"), 48000);
  const auto overlap = refusal([&] {
    assemble_voice({clip("a.wav", 24000), clip("b.wav", 100)}, starts({0.0, 1.0 - 2 * sample}), dir_ / "w.wav", 2.0);
  });
  EXPECT_EQ(overlap.message, "实测音频时间重叠，未截断台词");
  EXPECT_EQ(overlap.code, "INVALID_TIMELINE");
  // A clip ending one sample after the track's end makes it one sample longer; two are refused.
  assemble_voice({clip("c.wav", 24001)}, starts({1.0}), dir_ / "x.wav", 2.0);
  EXPECT_EQ(frames_of(dir_ / "x.wav"), 48001);
  const auto past = refusal([&] { assemble_voice({clip("d.wav", 24002)}, starts({1.0}), dir_ / "y.wav", 2.0); });
  EXPECT_EQ(past.message, "实际配音超出视频结尾，未截断台词");
  EXPECT_EQ(past.code, "SPEECH_TOO_LONG");
}

TEST_F(AssembleVoice, RefusesOtherPcmFormats) {
  for (const wav::Format format : {wav::Format{2, 24000, 2}, wav::Format{1, 32000, 2}, wav::Format{1, 24000, 3}}) {
    {
      wav::Writer out(dir_ / "odd.wav", format);
      const std::string zeros(static_cast<std::size_t>(format.channels * format.sample_width) * 100, '\0');
      out.write(zeros.data(), zeros.size());
      out.close();
    }
    const auto bad = refusal([&] { assemble_voice({dir_ / "odd.wav"}, starts({0.0}), dir_ / "v.wav", 1.0); });
    EXPECT_EQ(bad.message, "配音PCM格式不一致");
    EXPECT_EQ(bad.code, "INVALID_TIMELINE");
  }
}

TEST(LoudnessGain, TargetPeakAndSilence) {
  const std::vector<std::tuple<Json, Json, Json>> cases = {
      {"-30.00", "-20.00", 10.0},   // lifted to -20 LUFS
      {"-25.00", "-3.00", 2.0},     // the true peak limits the lift
      {"-10.00", "-0.50", -10.0},   // lowered
      {"-inf", "-inf", 0},          // silence: the integer 0
      {-26.5, -12.25, 6.5},
  };
  for (const auto& [integrated, peak, gain] : cases) {
    const Json measured = loudness_gain({{"input_i", integrated}, {"input_tp", peak}});
    EXPECT_EQ(dump(measured), dump(gain)) << integrated << " " << peak;
  }
}

TEST(NormalizeVoice, ReachesTheTargetWithOneGain) {
  TempDir dir;
  tone(dir / "quiet.wav", 4.0, 1000, 0.02);
  testing::silence(dir / "silent.wav", 48000);
  normalize_voice(dir / "quiet.wav", dir / "loud.wav", {});
  normalize_voice(dir / "silent.wav", dir / "still.wav", {});
  for (const char* name : {"loud.wav", "still.wav"}) {
    const wav::Reader out(dir / name);
    EXPECT_EQ(out.sample_width(), 3) << name;
    EXPECT_EQ(out.sample_rate(), 24000) << name;
  }
  // Measured again, the normalised tone sits at -20 LUFS.
  platform::ProcessSpec spec;
  spec.argv = {testing::real_tool("ffmpeg"), "-hide_banner", "-nostdin", "-i", (dir / "loud.wav").string(), "-af",
               "loudnorm=I=-20:TP=-1:LRA=11:print_format=json", "-f", "null", "-"};
  const auto done = platform::run_captured(spec, std::chrono::minutes(1));
  const Json measured = parse(done.err.substr(done.err.rfind('{')));
  EXPECT_NEAR(std::stod(measured["input_i"].get<std::string>()), -20.0, 0.3);
}

}  // namespace
}  // namespace dubloom::media
