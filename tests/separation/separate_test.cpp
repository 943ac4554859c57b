// separate() with a stand-in engine module: blocks and their context, the silence shortcut,
// the 16-bit conversion, progress, the device fall-back report and every failure path, on
// sources made with FFmpeg.
#include "separation/separate.hpp"

#include "common/digest.hpp"
#include "common/error.hpp"
#include "common/wav.hpp"
#include "media/media.hpp"
#include "platform/file_lock.hpp"
#include "separation/check.hpp"
#include "separation/engine_loader.hpp"
#include "support/mount.hpp"
#include "support/testing.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <sstream>

namespace dubloom::separation {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::ScopedMount;
using testing::TempDir;

// Block messages continue with a range of seconds such as 0–300, so tests recognise them by this
// beginning.
const char* const VOCALS_MESSAGE_PREFIX = "正在本地分离人声与背景音（";

// A mono 8 kHz source of exactly `frames` frames of noise, stored as float samples.
fs::path noise(const fs::path& path, std::int64_t frames, int rate = 8000) {
  // The fixed seed makes the noise repeatable. The generator has no duration of its own; atrim
  // ends it after exactly the wanted number of frames, which the block boundary tests depend on.
  media::run({"-f", "lavfi", "-i", "anoisesrc=r=" + std::to_string(rate) + ":a=0.5:seed=3", "-af",
              "atrim=end_sample=" + std::to_string(frames), "-c:a", "pcm_f32le", path});
  return path;
}

// The source as separate() decodes it: float samples at the model's rate.
std::vector<float> decoded(const fs::path& source, int rate, const fs::path& scratch) {
  const fs::path raw = scratch / "expected.f32le";
  // The channel count is not set, so the result keeps the interleaved channels of the source.
  // Tests must do the conversion to the model's channels themselves.
  media::run({"-i", source, "-map", "0:a:0", "-vn", "-ar", rate, "-f", "f32le", raw});
  const std::string bytes = testing::read_file(raw);
  std::vector<float> values(bytes.size() / 4);
  std::memcpy(values.data(), bytes.data(), values.size() * 4);
  fs::remove(raw);
  return values;
}

// Reads the file in parts until a read returns nothing, and hands out the header's format if a
// place for it is given.
std::vector<std::int16_t> samples(const fs::path& path, wav::Format* format = nullptr) {
  wav::Reader reader(path);
  if (format) *format = reader.format();
  std::vector<std::int16_t> all;
  std::vector<std::int16_t> part;
  while (reader.read_samples(65536, part) > 0) all.insert(all.end(), part.begin(), part.end());
  return all;
}

std::int16_t expected_pcm(float value) {
  // Clamping comes first, so -1.0 and anything below it give -32767, never -32768. nearbyint()
  // follows the default rounding mode, in which halves go to the even neighbour: 2.5 becomes 2 and
  // 3.5 becomes 4.
  const float scaled = std::clamp(value, -1.0f, 1.0f) * 32767.0f;
  return static_cast<std::int16_t>(std::nearbyint(scaled));
}

struct Reports {
  std::vector<std::pair<std::string, std::optional<int>>> seen;
  Report callback() {
    return [this](const std::string& message, std::optional<int> percent) { seen.emplace_back(message, percent); };
  }
  // Folds runs of the same message into one entry, but keeps a message that returns after a
  // different one, as the third block's does around the device fall-back.
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (const auto& [message, percent] : seen) {
      if (out.empty() || out.back() != message) out.push_back(message);
    }
    return out;
  }
};

class Separate : public ::testing::Test {
 protected:
  void SetUp() override {
    set_engine_library(FAKE_ENGINE);
    configure({});
  }
  void TearDown() override {
    // The module path and the model source are process-wide, so both go back to their defaults for
    // the tests that follow.
    set_engine_library({});
    set_model_source(ModelSource{});
  }

  // Writes the stand-in's checkpoint with these settings on top of 8 kHz stereo.
  void configure(const nlohmann::json& settings) {
    nlohmann::json config = {{"samplerate", 8000}, {"channels", 2}, {"log", log_.string()}};
    // configure({}) passes a JSON null, on which update() would throw, hence the test for an
    // object. Given settings win over the defaults, so a samplerate of 44100 replaces 8000.
    if (settings.is_object()) config.update(settings);
    testing::write_file(checkpoint_, config.dump());
    options_.checkpoint = checkpoint_;
    std::error_code ignored;
    fs::remove(log_, ignored);
  }

  // Makes the stand-in's checkpoint the verified model of the store, and uses the store.
  void install_in_store() {
    // Call this after the last configure(): digest and size are those of the checkpoint as it is
    // now, and a later change would not reach the copy in the store. It can run only once per data
    // folder, because copy_file() fails when the target exists.
    ModelSource store;
    store.sha256 = sha256_file(checkpoint_);
    store.bytes = fs::file_size(checkpoint_);
    set_model_source(store);
    fs::create_directories(model_directory());
    fs::copy_file(checkpoint_, model_directory() / MODEL_FILE);
    // An empty checkpoint path is what makes separate() turn to the store.
    options_.checkpoint.clear();
  }

  std::vector<std::int64_t> blocks() const {
    std::vector<std::int64_t> out;
    // No log means that the model was never called.
    if (!fs::exists(log_)) return out;
    std::istringstream in(testing::read_file(log_));
    for (std::int64_t frames; in >> frames;) out.push_back(frames);
    return out;
  }

  bool working_directory_left() const {
    for (const auto& entry : fs::directory_iterator(target_)) {
      if (entry.path().filename().string().rfind("separating-", 0) == 0) return true;
    }
    return false;
  }

  TempDir dir_;
  // Needs dir_, so it has to be declared after it.
  ScopedEnv xdg_{"XDG_DATA_HOME", (dir_.path() / "data").string()};
  fs::path checkpoint_ = dir_ / "fake.json";
  fs::path log_ = dir_ / "blocks.log";
  fs::path target_ = dir_ / "out" / "separation";
  SeparationOptions options_;
  Reports reports_;
};

// Links planted at the published names are replaced, not written through; the staging files
// live in a working folder of a fresh name, made for the run.
TEST_F(Separate, PlantedLinksAreNotWrittenThrough) {
  configure({});
  const fs::path source = noise(dir_ / "source.wav", 1000);
  fs::create_directories(target_);
  for (const char* name : {"vocals.wav", "background.wav"}) {
    testing::write_file(dir_ / (std::string(name) + ".kept"), "precious");
    fs::create_symlink(dir_ / (std::string(name) + ".kept"), target_ / name);
  }
  const auto [vocals, background] = separate(source, target_, {}, options_);
  for (const fs::path& published : {vocals, background}) {
    EXPECT_EQ(fs::symlink_status(published).type(), fs::file_type::regular) << published;
    EXPECT_EQ(testing::read_file(dir_ / (published.filename().string() + ".kept")), "precious") << published;
  }
  EXPECT_FALSE(working_directory_left());
}

// Each block keeps exactly its own frames: every output sample is the stand-in's fixed
// multiple of the input sample at the same time.
TEST_F(Separate, BlocksKeepTheirOwnFramesAndReadFiveSecondsOfContext) {
  struct Case {
    std::int64_t frames;
    std::vector<std::int64_t> blocks;
  };
  // At 8 kHz a block owns 2,400,000 frames and may read 40,000 more on each side. For 5,000,000
  // frames this gives 2,400,000 + 40,000, then 40,000 + 2,400,000 + 40,000, then 40,000 + the
  // remaining 200,000. With 2,400,001 frames the first block finds just one frame of context on
  // its right.
  const std::vector<Case> cases = {
      {1000, {1000}},
      {2400000, {2400000}},                  // exactly 300 s: one block
      {2400001, {2400001, 40001}},           // one frame more: a second block of 5 s context + 1 frame
      {5000000, {2440000, 2480000, 240000}},  // a middle block with context on both sides
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.frames);
    configure({});
    const fs::path source = noise(dir_ / "source.wav", c.frames);
    const auto [vocals, background] = separate(source, target_, {}, options_);
    EXPECT_EQ(vocals, target_ / "vocals.wav");
    EXPECT_EQ(background, target_ / "background.wav");
    EXPECT_EQ(blocks(), c.blocks);

    const std::vector<float> input = decoded(source, 8000, dir_.path());
    ASSERT_EQ(static_cast<std::int64_t>(input.size()), c.frames);
    wav::Format format;
    const auto voice = samples(vocals, &format);
    EXPECT_EQ(format.channels, 2);
    EXPECT_EQ(format.sample_rate, 8000);
    EXPECT_EQ(format.sample_width, 2);
    const auto rest = samples(background);
    ASSERT_EQ(voice.size(), input.size() * 2);
    ASSERT_EQ(rest.size(), input.size() * 2);
    // Mismatches are counted and compared once, so a fault gives one failure instead of millions.
    std::int64_t mismatches = 0;
    for (std::size_t t = 0; t < input.size(); ++t) {
      const float x = input[t];
      const std::int16_t v = expected_pcm(0.4f * x);
      const std::int16_t b = expected_pcm(0.1f * x + 0.2f * x + 0.3f * x);
      for (int ch = 0; ch < 2; ++ch) {  // the mono source is repeated on both channels
        mismatches += voice[2 * t + ch] != v;
        mismatches += rest[2 * t + ch] != b;
      }
    }
    EXPECT_EQ(mismatches, 0);
    EXPECT_FALSE(working_directory_left());
  }
}

// Sources whose channel count differs from the model's.
TEST_F(Separate, ChannelsAreConvertedToTheModels) {
  struct Case {
    int model;
    const char* layout;  // of the source
    int source;
  };
  // A mono model gets the mean of the two source channels. A stereo model fed with three channels
  // gets the first two, and the third is dropped.
  for (const Case& c : std::vector<Case>{{1, "stereo", 2}, {2, "3.0", 3}}) {
    SCOPED_TRACE(c.layout);
    configure({{"channels", c.model}});
    const fs::path source = dir_ / "channels.wav";
    // Three seeds give three different noises, so a swapped or wrongly mixed channel shows up as
    // mismatches.
    media::run({"-f", "lavfi", "-i", "anoisesrc=r=8000:a=0.5:seed=4:d=1", "-f", "lavfi", "-i",
                "anoisesrc=r=8000:a=0.5:seed=5:d=1", "-f", "lavfi", "-i", "anoisesrc=r=8000:a=0.5:seed=6:d=1",
                "-filter_complex", "[0][1][2]join=inputs=3:channel_layout=3.0,channelmap=channel_layout=" + std::string(c.layout),
                "-c:a", "pcm_f32le", source});
    separate(source, target_, {}, options_);
    const std::vector<float> input = decoded(source, 8000, dir_.path());
    const auto voice = samples(target_ / "vocals.wav");
    const std::size_t frames = input.size() / c.source;
    ASSERT_EQ(frames, 8000u);
    ASSERT_EQ(voice.size(), frames * c.model);
    std::int64_t mismatches = 0;
    for (std::size_t t = 0; t < frames; ++t) {
      const float* frame = input.data() + t * c.source;
      if (c.model == 1) {
        mismatches += voice[t] != expected_pcm(0.4f * ((frame[0] + frame[1]) / 2.0f));
      } else {
        mismatches += voice[2 * t] != expected_pcm(0.4f * frame[0]);
        mismatches += voice[2 * t + 1] != expected_pcm(0.4f * frame[1]);
      }
    }
    EXPECT_EQ(mismatches, 0);
  }
}

// The smallest float whose single-precision product with 32767 is exactly `product`.
float exact_product(float product) {
  // The quotient is rounded, so multiplying it back may miss the product slightly. The loops step
  // to neighbouring floats, down while the product is too large and then up while it is too small.
  float v = product / 32767.0f;
  while (v * 32767.0f > product) v = std::nextafter(v, -2.0f);
  while (v * 32767.0f < product) v = std::nextafter(v, 2.0f);
  return v;
}

// Silent here means without variation: a constant level other than zero counts too. The vocals are
// then zero and the background carries the source's level, converted to 16 bits.
TEST_F(Separate, SilentSourcesSkipTheModelAndConvertHalfToEven) {
  struct Case {
    float value;
    std::int16_t sample;
  };
  // 2.5 and 3.5 both lie halfway between two integers and go to the even one, 2 and 4. Values
  // beyond full scale are clamped before scaling, so 1.5 gives 32767 and -1.5 gives -32767.
  const std::vector<Case> cases = {
      {0.0f, 0}, {exact_product(2.5f), 2}, {exact_product(3.5f), 4}, {exact_product(-2.5f), -2},
      {1.5f, 32767}, {-1.5f, -32767},
  };
  for (const Case& c : cases) {
    // Guards the test's own input: a value meant to lie halfway must do so exactly, or the
    // rounding rule would not be tested.
    ASSERT_TRUE(c.value == 0 || std::fabs(c.value) > 1 || std::fmod(std::fabs(c.value * 32767.0f), 1.0f) == 0.5f);
    char text[32];
    // Nine significant digits are enough to carry any float through text without loss.
    std::snprintf(text, sizeof text, "%.9g", c.value);
    SCOPED_TRACE(text);
    configure({});
    const fs::path source = dir_ / "constant.wav";
    media::run({"-f", "lavfi", "-i", std::string("aevalsrc=") + text + ":s=8000:d=2", "-c:a", "pcm_f32le", source});
    separate(source, target_, {}, options_);
    EXPECT_TRUE(blocks().empty());  // the model never ran
    const auto voice = samples(target_ / "vocals.wav");
    const auto rest = samples(target_ / "background.wav");
    // Two seconds at 8 kHz are 16,000 frames, written on two channels.
    ASSERT_EQ(rest.size(), 2u * 16000);
    EXPECT_TRUE(std::all_of(voice.begin(), voice.end(), [](std::int16_t s) { return s == 0; }));
    EXPECT_TRUE(std::all_of(rest.begin(), rest.end(), [&](std::int16_t s) { return s == c.sample; }));
  }
}

// Through the model store, 900 s in three blocks, with the accelerator failing in the third.
TEST_F(Separate, ProgressOfAWholeSeparation) {
  configure({{"device", "mps"}, {"fallback_at", 3}});
  install_in_store();

  const fs::path source = noise(dir_ / "source.wav", 900 * 8000);
  separate(source, target_, reports_.callback(), options_);
  // Three blocks of 300 s. The outer ones have 5 s of context on one side, the middle one on both.
  EXPECT_EQ(blocks(), (std::vector<std::int64_t>{2440000, 2480000, 2440000}));

  const std::string block1 = std::string(VOCALS_MESSAGE_PREFIX) + "0\u2013300秒）";
  const std::string block2 = std::string(VOCALS_MESSAGE_PREFIX) + "300\u2013600秒）";
  const std::string block3 = std::string(VOCALS_MESSAGE_PREFIX) + "600\u2013900秒）";
  // The third block's message stands on both sides of the fall-back notice, because the block had
  // already been announced when the accelerator failed.
  EXPECT_EQ(reports_.messages(),
            (std::vector<std::string>{"正在校验本地人声分离模型", "正在加载本地人声分离模型", "正在准备本地分离音频",
                                      block1, block2, block3, "当前设备加速不可用，改用CPU继续分离", block3,
                                      "本地人声与背景音分离完成"}));
  std::map<std::string, std::vector<int>> percents;
  for (const auto& [message, percent] : reports_.seen) {
    // The else branch still creates an empty list, so a message that came without a percentage is
    // known to the checks below.
    if (percent) percents[message].push_back(*percent);
    else percents[message];
  }
  EXPECT_TRUE(percents["正在校验本地人声分离模型"].empty());
  EXPECT_TRUE(percents["正在加载本地人声分离模型"].empty());
  EXPECT_TRUE(percents["当前设备加速不可用，改用CPU继续分离"].empty());
  // 100 belongs to the closing message alone; the work before it stops at 99.
  EXPECT_EQ(percents["本地人声与背景音分离完成"], std::vector<int>{100});
  for (const auto& [message, values] : percents) {
    if (message.rfind(VOCALS_MESSAGE_PREFIX, 0) != 0 && message != "正在准备本地分离音频") continue;
    SCOPED_TRACE(message);
    EXPECT_TRUE(std::is_sorted(values.begin(), values.end()));
    EXPECT_LE(values.back(), 99);
  }
  // A block starts at its own first frame, not at its context. The second one begins at 2,400,000
  // of 7,200,000 frames, which is 33, while its context from 2,360,000 on would give 32. The third
  // begins at 4,800,000, which truncates to 66.
  EXPECT_EQ(percents[block1].front(), 0);
  EXPECT_EQ(percents[block2].front(), 33);
  EXPECT_EQ(percents[block3].front(), 66);
  // The stand-in reports offsets past the block's end: they count up to the block's right edge.
  EXPECT_EQ(percents[block1].back(), 33);  // 2,440,000 of 7,200,000 frames
  EXPECT_EQ(percents[block2].back(), 67);  // 4,840,000
  EXPECT_EQ(percents[block3].back(), 99);  // the end, capped
}

// Writes the Matroska duration element of a small audio file so that it claims `seconds`.
fs::path claiming_duration(const fs::path& path, double seconds) {
  // The audio is really one second long, whatever duration the file claims afterwards.
  media::run({"-f", "lavfi", "-i", "sine=f=440:r=8000:d=1", "-c:a", "pcm_s16le", path});
  std::string bytes = testing::read_file(path);
  const auto at = bytes.find(std::string("\x44\x89\x88", 3));
  if (at == std::string::npos) throw std::runtime_error("no duration element");
  // The stored value is in milliseconds, so 1.1 s is written as 1100.
  const double milliseconds = seconds * 1000;
  std::uint64_t bits;
  std::memcpy(&bits, &milliseconds, 8);
  // Writes the eight bytes from the highest to the lowest, whatever the byte order of the machine.
  // The file keeps its length, so nothing after the element moves.
  for (int i = 0; i < 8; ++i) bytes[at + 3 + i] = static_cast<char>(bits >> (56 - 8 * i));
  testing::write_file(path, bytes);
  return path;
}

TEST_F(Separate, FailuresRemoveTheWorkingDirectoryAndKeepEarlierResults) {
  struct Case {
    const char* name;
    nlohmann::json settings;
    std::string source;  // "noise" (301 s), or one of the special sources below
    std::string message;  // empty: a failure that is not a ClientError
    std::string code;
  };
  const std::string invalid = "本地分离结果无效，未上传不完整音轨";
  const std::string duration = "分离音轨与原音频时长不一致，未继续上传";
  const std::vector<Case> cases = {
      {"not-a-number in the vocals of block 2", {{"fail", "nan"}, {"fail_at", 2}}, "noise", invalid, "INVALID_SEPARATION_OUTPUT"},
      {"infinity in the background of block 2", {{"fail", "inf"}, {"fail_at", 2}}, "noise", invalid, "INVALID_SEPARATION_OUTPUT"},
      {"wrong shape", {{"fail", "shape"}, {"fail_at", 1}}, "noise", invalid, "INVALID_SEPARATION_OUTPUT"},
      {"runtime error in block 2", {{"fail", "throw"}, {"fail_at", 2}}, "noise", "", ""},
      {"no vocals stem", {{"sources", {"drums", "bass", "other"}}}, "noise", "", ""},
      {"no audio stream", {}, "picture", "", ""},
      {"empty audio stream", {}, "empty", "分离输入音频为空", "INVALID_SEPARATION_INPUT"},
      {"audio shorter than the file", {}, "short audio", duration, "INVALID_SEPARATION_OUTPUT"},
      {"24,348 s at 44.1 kHz stereo", {{"samplerate", 44100}}, "24348", "视频过长，分离音轨超过WAV单文件上限，请先拆分视频", "SEPARATION_TOO_LONG"},
      // Passes the size bound; the decoded second is then shorter than the claimed duration.
      {"24,347 s at 44.1 kHz stereo", {{"samplerate", 44100}}, "24347", duration, "INVALID_SEPARATION_OUTPUT"},
      {"0.100001 s longer than the audio", {}, "1.100001", duration, "INVALID_SEPARATION_OUTPUT"},
  };
  fs::create_directories(target_);
  testing::write_file(target_ / "vocals.wav", "earlier vocals");
  testing::write_file(target_ / "background.wav", "earlier background");
  const fs::path long_noise = noise(dir_ / "noise.wav", 301 * 8000);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    configure(c.settings);
    fs::path source = long_noise;
    if (c.source == "picture") {
      source = dir_ / "picture.mkv";
      media::run({"-f", "lavfi", "-i", "testsrc=d=1:s=64x64", "-c:v", "mpeg4", source});
    } else if (c.source == "empty") {
      source = dir_ / "empty.mkv";
      media::run({"-f", "lavfi", "-i", "testsrc=d=2:s=64x64", "-f", "lavfi", "-i", "anullsrc=r=8000:cl=mono", "-map",
                  "0:v", "-map", "1:a", "-af", "atrim=end_sample=0", "-c:v", "mpeg4", "-c:a", "pcm_s16le", source});
    } else if (c.source == "short audio") {
      source = dir_ / "short-audio.mkv";
      media::run({"-f", "lavfi", "-i", "testsrc=d=3:s=64x64", "-f", "lavfi", "-i", "sine=r=8000:d=1", "-map", "0:v",
                  "-map", "1:a", "-c:v", "mpeg4", "-c:a", "pcm_s16le", source});
    } else if (c.source != "noise") {
      source = claiming_duration(dir_ / ("claims-" + c.source + ".mkv"), std::stod(c.source));  // of 1 s
    }
    bool failed = false;
    try {
      separate(source, target_, {}, options_);
    } catch (const ClientError& e) {
      failed = true;
      EXPECT_EQ(e.message(), c.message);
      EXPECT_EQ(e.code(), c.code);
    } catch (const std::exception& e) {
      failed = true;
      EXPECT_EQ(c.message, "") << e.what();
    }
    EXPECT_TRUE(failed);
    EXPECT_FALSE(working_directory_left());
    EXPECT_EQ(testing::read_file(target_ / "vocals.wav"), "earlier vocals");
    EXPECT_EQ(testing::read_file(target_ / "background.wav"), "earlier background");
    if (c.code == "SEPARATION_TOO_LONG") {
      EXPECT_TRUE(blocks().empty());
    }
  }
}

// A disk that fills while the tracks are written is named as a full disk, and the working
// directory goes with the failure.
TEST_F(Separate, AFullDiskIsNamedAsSuch) {
  const fs::path source = noise(dir_ / "noise.wav", 5 * 8000);
  // Room for the decoded input (160 kB) and one track (160 kB), not for both tracks.
  ScopedMount small(dir_ / "small", 400 * 1024);
  if (!small.mounted()) GTEST_SKIP() << "no small file system to fill here";
  try {
    separate(source, dir_ / "small" / "separation", {}, options_);
    ADD_FAILURE() << "the separation succeeded";
  } catch (const ClientError& e) {
    EXPECT_EQ(e.message(), "媒体文件写入失败：可用磁盘空间不足，请清理空间后重试");
    EXPECT_EQ(e.code(), "MEDIA_NO_SPACE");
  }
  EXPECT_TRUE(fs::is_empty(dir_ / "small" / "separation"));
}

// What a separation killed midway left in the folder (its working directory, with or without
// the lock file beside it) goes when the next one starts there; a separation still running
// in the folder keeps its own.
TEST_F(Separate, WorkLeftByEndedRunsIsRemoved) {
  fs::create_directories(target_ / "separating-killed");
  testing::write_file(target_ / "separating-killed" / "input.f32le", std::string(4096, 'x'));
  testing::write_file(target_ / "separating-killed.lock", "");
  fs::create_directories(target_ / "separating-older");
  fs::create_directories(target_ / "separating-running");
  const auto running = dubloom::platform::lock_file(target_ / "separating-running.lock", std::chrono::milliseconds(0));
  ASSERT_TRUE(running);
  testing::write_file(target_ / "keep.txt", "not a separation's");
  separate(noise(dir_ / "short.wav", 8000), target_, {}, options_);
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(target_)) left.push_back(entry.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"background.wav", "keep.txt", "separating-running", "separating-running.lock",
                                            "vocals.wav"}));
}

// 1 s of audio in a file that claims 1.1 s: a difference of exactly 0.1 s passes.
TEST_F(Separate, DurationDifferenceOfExactlyATenthIsAccepted) {
  const fs::path source = claiming_duration(dir_ / "claims-1.1.mkv", 1.1);
  // Makes sure that the edited duration is read back as exactly 1.1. In double arithmetic 1.1 -
  // 1.0 comes out slightly above 0.1, so a plain comparison with 0.1 would reject this file.
  ASSERT_EQ(media::probe(source).second, 1.1);
  separate(source, target_, {}, options_);
  // The result has the length of the real audio and is not padded to the claimed duration.
  EXPECT_DOUBLE_EQ(media::probe(target_ / "vocals.wav").second, 1.0);
}

TEST_F(Separate, MissingEngineModule) {
  const fs::path not_a_library = dir_ / "libdubloom_separation_engine.so";
  testing::write_file(not_a_library, "not a shared library");
  // The user reads one message; the cause keeps which way loading failed.
  struct Case {
    fs::path module;
    std::string cause;
  };
  const Case cases[] = {
      {"/nonexistent/libdubloom_separation_engine.so", "No such file or directory"},
      {not_a_library, "failed: "},
      {NO_FACTORY_ENGINE, "lacks dubloom_separation_engine_create"},
      {STALE_ENGINE, "refused engine interface version 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.module);
    set_engine_library(c.module);
    try {
      separate(noise(dir_ / "source.wav", 800), target_, {}, options_);
      ADD_FAILURE() << "separate succeeded";
    } catch (const ClientError& e) {
      EXPECT_EQ(e.message(), "安装包缺少本地人声分离组件，请安装新版完整客户端");
      EXPECT_EQ(e.code(), "MISSING_SEPARATION_RUNTIME");
      EXPECT_NE(e.cause().find(c.cause), std::string::npos) << e.cause();
      EXPECT_NE(e.cause().find(c.module.string()), std::string::npos) << e.cause();
    }
    EXPECT_FALSE(fs::exists(target_));
  }
}

TEST_F(Separate, CheckModeWritesOneLineOnFailure) {
  install_in_store();

  const fs::path source = dir_ / "source.wav";
  media::run({"-f", "lavfi", "-i", "sine=f=300:r=32000:d=3", "-c:a", "pcm_s16le", source});
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(check_local_separation(source.string(), target_.string()), 0);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  wav::Reader vocals(target_ / "vocals.wav");
  EXPECT_EQ(vocals.channels(), 2);
  EXPECT_EQ(vocals.sample_rate(), 8000);
  // Three seconds at the model's 8 kHz, resampled from 32 kHz.
  EXPECT_EQ(vocals.frames(), 24000u);

  ::testing::internal::CaptureStderr();
  EXPECT_NE(check_local_separation((dir_ / "missing.wav").string(), target_.string()), 0);
  const std::string err = ::testing::internal::GetCapturedStderr();
  // A failure is reported as a single line that contains the readable message, together with a
  // non-zero exit code.
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
  EXPECT_NE(err.find("无法读取有效媒体时长，请检查文件"), std::string::npos) << err;
}

}  // namespace
}  // namespace dubloom::separation
