/*
 * Checks how media tools are found, how files are probed, how FFmpeg is run and how its failures
 * become error codes, user messages and log entries. Many tests set up a FakeRoot whose ffmpeg or
 * ffprobe is a small shell script; the script replays files from a temporary directory, so a table
 * of cases only rewrites those files between runs. Others use the real tools on generated media,
 * to confirm that the scripted behaviour matches them. User messages are compared whole in most of
 * these checks, so a change of wording must be made here too.
 */
#include "media/media.hpp"

#include "common/text.hpp"
#include "media_log.hpp"
#include "media_support.hpp"
#include "support/mount.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <regex>

namespace dubloom::media {
namespace {

namespace fs = std::filesystem;
using dubloom::testing::FakeRoot;
using dubloom::testing::read_file;
using dubloom::testing::ScopedEnv;
using dubloom::testing::ScopedMount;
using dubloom::testing::TempDir;
using dubloom::testing::write_file;

const char* const DECODE_MESSAGE =
    "原视频音视频数据无法正常解码，可能已损坏或未完整下载。请重新获取或重新导出原视频后重试；"
    "未继续上传不完整素材。";

// ---- Tool lookup ----

TEST(Binary, FindsTheToolsUnderTheApplicationRoot) {
  ASSERT_TRUE(running_from_source_tree());
  FakeRoot root;
  try {
    binary("ffmpeg");
    ADD_FAILURE();
  } catch (const ClientError& e) {
    EXPECT_EQ(e.code(), "MISSING_MEDIA_TOOL");
    EXPECT_EQ(e.message(), "安装包缺少媒体处理工具，请重新安装完整版本");
  }
  // This path is the fallback: it is used while the architecture's own path holds no regular tool,
  // and loses to that path once a script is there.
  const fs::path generic = root.path() / "exec" / "mac" / "ffmpeg";
  testing::write_script(generic, "exit 0\n");
  // A directory where the architecture's tool would be does not count as the tool.
  fs::create_directories(root.tool("ffmpeg"));
  EXPECT_EQ(binary("ffmpeg"), generic.string());
  // The empty directory has to go first, since the script is written to the same path.
  fs::remove(root.tool("ffmpeg"));
  root.script("ffmpeg", "exit 0\n");
  EXPECT_EQ(binary("ffmpeg"), root.tool("ffmpeg").string());
  // Each tool is looked up by itself: finding ffmpeg does not excuse a missing ffprobe.
  EXPECT_THROW(binary("ffprobe"), ClientError);
}

// ---- Probing ----

class Sources : public ::testing::Test {
 protected:
  // Encodes the samples once for the whole suite, as each encoding starts a real FFmpeg. The tests
  // share them, so they must treat them as read-only.
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    // The sine source is mono; -ac 2 makes it the two-channel track that UploadInfoRecords
    // expects.
    testing::ffmpeg({"-f", "lavfi", "-i", "testsrc=size=160x120:rate=25:duration=2", "-f", "lavfi",
                     "-i", "sine=frequency=440:sample_rate=44100:duration=2", "-ac", "2",
                     "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac",
                     "-shortest", (*dir_ / "av.mp4").string()});
    testing::ffmpeg({"-f", "lavfi", "-i", "testsrc=size=160x120:rate=25:duration=2", "-c:v",
                     "libx264", "-preset", "ultrafast", (*dir_ / "picture.mp4").string()});
    // The two -map options keep the sines as separate tracks instead of picking one, which gives
    // upload_info a file it must refuse.
    testing::ffmpeg({"-f", "lavfi", "-i", "sine=duration=2", "-f", "lavfi", "-i",
                     "sine=frequency=880:duration=2", "-map", "0", "-map", "1", "-c:a", "aac",
                     (*dir_ / "two-tracks.m4a").string()});
  }
  static void TearDownTestSuite() { delete dir_; }
  static fs::path file(const std::string& name) { return dir_->path() / name; }
  // Static because the suite's set-up and tear-down are static; file() may be used only between
  // the two.
  static TempDir* dir_;
};
TempDir* Sources::dir_ = nullptr;

TEST_F(Sources, ProbeReadsStreamsAndDuration) {
  // The tolerance is there because encoded audio comes in whole frames, so the container may not
  // last exactly 2 s.
  const auto [document, duration] = probe(file("av.mp4"));
  EXPECT_NEAR(duration, 2.0, 0.1);
  ASSERT_TRUE(document.contains("format"));
  ASSERT_EQ(document["streams"].size(), 2u);
  // An exact match is right here: the duration must be the format's own text converted to a
  // number, not one taken from a stream.
  EXPECT_EQ(duration, std::stod(document["format"]["duration"].get<std::string>()));
}

TEST(Probe, UsesExactlyItsArgumentsAndRefusesInvalidDurations) {
  FakeRoot root;
  TempDir dir;
  // The fake ffprobe records its arguments one per line in "args", prints the file "out" and exits
  // with the number held in "status". A case is therefore set up by writing the last two files.
  root.script("ffprobe", "printf '%s\\n' \"$@\" > '" + (dir / "args").string() + "'\ncat '" +
                             (dir / "out").string() + "'\nexit $(cat '" + (dir / "status").string() +
                             "')\n");
  struct Case {
    std::string out;
    int status;
    std::optional<double> duration;  // nothing: refused
  } cases[] = {
      {R"({"format": {"duration": "12.500000"}, "streams": []})", 0, 12.5},
      {R"({"format": {"duration": " 7 "}})", 0, 7.0},
      {R"({"format": {"duration": 3.25}})", 0, 3.25},
      {R"({"format": {"duration": "12.5"}})", 1, std::nullopt},
      {R"({"format": {}})", 0, std::nullopt},
      {R"({"streams": []})", 0, std::nullopt},
      {R"({"format": {"duration": "N/A"}})", 0, std::nullopt},
      {R"({"format": {"duration": "0.000000"}})", 0, std::nullopt},
      {R"({"format": {"duration": "-1"}})", 0, std::nullopt},
      {R"({"format": {"duration": "inf"}})", 0, std::nullopt},
      {R"({"format": {"duration": "nan"}})", 0, std::nullopt},
      {R"({"format": {"duration": null}})", 0, std::nullopt},
      {R"([1, 2])", 0, std::nullopt},
      {"not json", 0, std::nullopt},
  };
  const fs::path video = dir / "a b.mp4";
  // The content is irrelevant, since the fake tool never opens it. The space in the name shows
  // that the path arrives as one argument.
  write_file(video, "");
  for (const auto& c : cases) {
    write_file(dir / "out", c.out);
    write_file(dir / "status", std::to_string(c.status));
    if (c.duration) {
      const auto probed = probe(video);
      // Exact comparison works because 12.5, 7 and 3.25 have exact binary forms.
      EXPECT_EQ(probed.second, *c.duration) << c.out;
      EXPECT_EQ(probed.first, parse(c.out));
    } else {
      try {
        probe(video);
        ADD_FAILURE() << c.out;
      } catch (const ClientError& e) {
        EXPECT_EQ(e.code(), "CLIENT_ERROR") << c.out;
        EXPECT_EQ(e.message(), "无法读取有效媒体时长，请检查文件") << c.out;
      }
    }
  }
  // The script overwrites "args" on each call, so this sees the arguments of the last case.
  EXPECT_EQ(read_file(dir / "args"), "-v\nerror\n-show_format\n-show_streams\n-of\njson\n" + video.string() + "\n");
}

TEST_F(Sources, ProbeOfSomethingThatIsNotMediaFails) {
  TempDir dir;
  write_file(dir / "notes.mp4", "just text");
  for (const auto& path : {dir / "notes.mp4", dir / "missing.mp4"}) {
    try {
      probe(path);
      ADD_FAILURE() << path;
    } catch (const ClientError& e) {
      EXPECT_EQ(e.message(), "无法读取有效媒体时长，请检查文件");
    }
  }
}

TEST_F(Sources, UploadInfoRecords) {
  const Json av = upload_info(file("av.mp4"));
  std::vector<std::string> keys;
  for (const auto& [key, value] : av.items()) keys.push_back(key);
  // ElementsAre also checks the order, so the record has to keep the order in which keys were
  // added; sorted keys would start with audio_codec.
  EXPECT_THAT(keys, ::testing::ElementsAre("duration", "has_video", "has_audio", "format_name",
                                           "audio_codec", "sample_rate", "channels"));
  EXPECT_TRUE(av["duration"].is_number_float());
  EXPECT_EQ(av["has_video"], true);
  EXPECT_EQ(av["has_audio"], true);
  EXPECT_EQ(av["format_name"], "mov,mp4,m4a,3gp,3g2,mj2");
  EXPECT_EQ(av["audio_codec"], "aac");
  // ffprobe reports the sample rate as a string, so this checks that the record holds a converted
  // integer.
  EXPECT_TRUE(av["sample_rate"].is_number_integer());
  EXPECT_EQ(av["sample_rate"], 44100);
  EXPECT_EQ(av["channels"], 2);

  const Json picture = upload_info(file("picture.mp4"));
  // Without an audio track the audio keys are left out altogether, not filled with defaults.
  EXPECT_EQ(picture.size(), 3u);
  EXPECT_EQ(picture["has_video"], true);
  EXPECT_EQ(picture["has_audio"], false);

  try {
    upload_info(file("two-tracks.m4a"));
    ADD_FAILURE();
  } catch (const ClientError& e) {
    EXPECT_EQ(e.message(), "上传文件必须只有一条音轨");
    EXPECT_EQ(e.code(), "CLIENT_ERROR");
  }
}

TEST(UploadInfo, MissingAudioFieldsDefault) {
  const Json document = parse(R"({"format": {"duration": "1.0"}, "streams": [
      {"codec_type": "audio", "sample_rate": ""}]})");
  // A track that exists but lacks details keeps all seven keys. Absent texts become "", absent
  // numbers 0, and the empty sample_rate string also gives 0 instead of a failed conversion.
  EXPECT_EQ(dump(media_info({document, 1.0})),
            R"({"duration":1.0,"has_video":false,"has_audio":true,"format_name":"","audio_codec":"","sample_rate":0,"channels":0})");
}

// ---- Running FFmpeg ----

TEST(Run, ConvertsArgumentsAndReportsProgress) {
  FakeRoot root;
  TempDir dir;
  // Mixes usable lines with ones to skip: N/A, an empty value and the separate out_time key must
  // produce no report, while blanks and a carriage return around a number are tolerated.
  write_file(dir / "progress",
             "frame=1\nout_time_us=N/A\nout_time_us=5000000\nout_time_us= 7500000 \r\n"
             "out_time=00:00:09.000000\nout_time_us=9990000\nout_time_us=10000000\n"
             "out_time_us=25000000\nout_time_us=-1000000\nout_time_us=\nprogress=end\n");
  root.script("ffmpeg", "printf '%s\\n' \"$@\" > '" + (dir / "args").string() + "'\ncat '" +
                            (dir / "progress").string() + "'\n");
  std::vector<int> reported;
  // Covers the kinds of argument that need turning into text. A double keeps its fraction, so 10.0
  // becomes "10.0" and not "10", and the JSON values 15 and 15.0 stay distinct.
  run({"-ss", 10.0, 0.1, 2.5, 1e-05, 1e16, 3, std::int64_t{-4}, parse("15"), parse("15.0"),
       fs::path("/x y/z.wav"), std::string("0:v:0")},
      [&](int p) { reported.push_back(p); }, 10);
  EXPECT_EQ(read_file(dir / "args"),
            "-nostdin\n-hide_banner\n-loglevel\nerror\n-y\n-progress\npipe:1\n"
            "-ss\n10.0\n0.1\n2.5\n1e-05\n1e+16\n3\n-4\n15\n15.0\n/x y/z.wav\n0:v:0\n");
  // Percentages of a 10 s total: 5000000 µs gives 50 and 7500000 gives 75. 9.99 s, 10 s and 25 s
  // all give 99, because reports are capped below 100. There is no lower limit, so -1 s gives -10.
  EXPECT_EQ(reported, (std::vector<int>{50, 75, 99, 99, 99, -10}));

  reported.clear();
  // The script prints the same progress lines, but without a total duration there is nothing to
  // take a percentage of, so the callback stays silent.
  run({"x"}, [&](int p) { reported.push_back(p); });
  EXPECT_TRUE(reported.empty());
}

TEST(Run, RealFfmpegWritesItsOutputWithProgress) {
  TempDir dir;
  std::vector<int> reported;
  run({"-f", "lavfi", "-i", "sine=duration=3", "-c:a", "pcm_s16le", dir / "out.wav"},
      [&](int p) { reported.push_back(p); }, 3);
  EXPECT_TRUE(fs::exists(dir / "out.wav"));
  ASSERT_FALSE(reported.empty());
  EXPECT_TRUE(std::is_sorted(reported.begin(), reported.end()));
  EXPECT_LE(reported.back(), 99);
  // The last report must come close to the end: 90 means at least 2.7 of the 3 s were written.
  EXPECT_GE(reported.back(), 90);
}

TEST(Run, LeavingEarlyStopsTheChild) {
  FakeRoot root;
  TempDir dir;
  // The pid is written before the progress line that triggers the callback, so the file is
  // complete when run throws. exec keeps that pid for the sleep, and signal 0 would still find an
  // unreaped child.
  root.script("ffmpeg", "echo $$ > '" + (dir / "pid").string() +
                            "'\necho out_time_us=1000000\nexec sleep 60\n");
  EXPECT_THROW(run({"x"}, [](int) { throw std::runtime_error("stop"); }, 10), std::runtime_error);
  const pid_t pid = std::stoi(read_file(dir / "pid"));
  EXPECT_EQ(::kill(pid, 0), -1);  // ended and reaped
}

// ---- Outputs checked after a run that reports success ----

// A 16-bit mono WAV whose header declares `declared` data bytes, holding `present` of them.
std::string wav_bytes(std::uint32_t declared, std::uint32_t present) {
  // Writes the low n bytes of v, lowest first, as WAV requires: le(24000, 4) gives c0 5d 00 00.
  auto le = [](std::uint32_t v, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
    return out;
  };
  // The RIFF size counts what follows its own 8 bytes: 4 for "WAVE", 24 for the fmt chunk and 8
  // for the data header make 36, plus the samples. 48000 is the byte rate, 24000 samples of 2
  // bytes.
  return "RIFF" + le(36 + declared, 4) + "WAVEfmt " + le(16, 4) + le(1, 2) + le(1, 2) + le(24000, 4) +
         le(48000, 4) + le(2, 2) + le(16, 2) + "data" + le(declared, 4) + std::string(present, '\x01');
}

// FFmpeg may exit 0 although the disk filled under its output: its own words, or a WAV shorter
// than its header, fail the run.
TEST(Run, AnOutputCutShortFailsARunThatExitedZero) {
  TempDir dir;
  ScopedEnv local{"LOCALAPPDATA", (dir / "log").string()};
  write_file(dir / "whole.wav", wav_bytes(4800, 4800));
  write_file(dir / "cut.wav", wav_bytes(48000, 4800));
  write_file(dir / "empty.wav", "");
  // Two checks are told apart here. FFmpeg's words about a full disk count for either kind of
  // output and outrank the length check, as the cut WAV with the message shows. The length check
  // applies to names ending in .wav in either letter case, and an empty file fails it too.
  const struct {
    const char* written;
    const char* said;
    const char* output;
    const char* code;  // "" when the run succeeds
  } cases[] = {
      {"whole.wav", "", "out.wav", ""},
      {"whole.wav", "", "out.mp4", ""},
      {"cut.wav", "Error writing trailer of out.wav: No space left on device", "out.wav", "MEDIA_NO_SPACE"},
      {"whole.wav", "Error closing file out.mp4: No space left on device", "out.mp4", "MEDIA_NO_SPACE"},
      {"cut.wav", "", "out.wav", "MEDIA_FAILED"},
      {"cut.wav", "", "OUT.WAV", "MEDIA_FAILED"},
      {"empty.wav", "", "out.wav", "MEDIA_FAILED"},
  };
  for (const auto& c : cases) {
    FakeRoot root;
    // The loop leaves the last argument, which is the output path, in $last. The script puts the
    // prepared file there, so it must stay the final argument of run.
    root.script("ffmpeg", "for a; do last=$a; done\ncp '" + (dir / c.written).string() + "' \"$last\"\necho '" +
                              c.said + "' >&2\nexit 0\n");
    const auto output = dir / c.output;
    std::string code;
    try {
      run({"-i", "in.wav", output});
    } catch (const ClientError& e) {
      code = e.code();
      if (code == "MEDIA_FAILED") {
        // The message still quotes the tool's real exit status, 0, although the run counts as
        // failed.
        EXPECT_NE(e.message().find("FFmpeg退出码：0"), std::string::npos);
      }
    }
    EXPECT_EQ(code, c.code) << c.written << " " << c.said << " " << c.output;
    fs::remove(output);
  }
}

// Debian's FFmpeg 5.1 exits 0 when a small WAV output fills the disk: the run fails all the same.
TEST(Run, RealFfmpegOnAFullDiskFails) {
  TempDir dir;
  testing::ffmpeg({"-f", "lavfi", "-i", "sine=duration=10", "-ar", "32000", "-ac", "1", (dir / "source.wav").string()});
  // 5 s of 16-bit mono at 24000 Hz is 240000 bytes of samples, too many for this small mount.
  ScopedMount small(dir / "small", 65536);
  // Mounting often needs privileges the test lacks; that says nothing about run, so the test is
  // skipped.
  if (!small.mounted()) GTEST_SKIP() << "no small file system to fill here";
  try {
    run({"-ss", 0, "-i", dir / "source.wav", "-t", 5, "-vn", "-ac", "1", "-ar", "24000", "-c:a", "pcm_s16le",
         dir / "small" / "language_sample_0.wav"});
    ADD_FAILURE() << "the run succeeded";
  } catch (const ClientError& e) {
    EXPECT_EQ(e.code(), "MEDIA_NO_SPACE");
    EXPECT_EQ(e.message(), "媒体文件写入失败：可用磁盘空间不足，请清理空间后重试");
  }
}

// ---- Classification and the diagnostic log (more in log_test.cpp) ----

TEST_F(Logged, FailedRunsAreClassifiedInTableOrder) {
  FakeRoot root;
  // Prints the file "tail" on the error stream and exits with the number in "status"; the loop
  // below rewrites both for each case.
  root.script("ffmpeg", "cat '" + (dir_ / "tail").string() + "' >&2\nexit $(cat '" +
                            (dir_ / "status").string() + "')\n");
  const std::string aac = "[aac @ 0x55b6b85ef3c0] channel element 3.14 is not allocated\n";
  const std::string aac_end =
      "[aac @ 0x556b3c45ae80] skip_data_stream_element: Input buffer exhausted before END element found\n";
  struct Case {
    std::string tail;
    int status;
    // Puts -xerror in front of the arguments. With it and exit status 1, a line such as "[aac @
    // 0x55b6b85ef3c0] text" counts as a decoding failure. The same line without the flag, or with
    // status 2, stays MEDIA_FAILED, as do a filter or muxer line, a bare prefix and an address
    // that is not hexadecimal.
    bool stop_on_error;
    std::string code;
  } cases[] = {
      {"av_interleaved_write_frame(): No space left on device\n", 1, false, "MEDIA_NO_SPACE"},
      {"out.wav: Permission denied\n", 1, false, "MEDIA_PERMISSION"},
      {"Error closing file: Operation not permitted\n", 1, false, "MEDIA_PERMISSION"},
      {"Error submitting packet to decoder: x\n", 1, false, "MEDIA_DECODE_FAILED"},
      {"[h264 @ 0x1] decoding error\n", 1, false, "MEDIA_DECODE_FAILED"},
      {"in.mp4: Invalid data found when processing input\n", 1, false, "MEDIA_DECODE_FAILED"},
      {"[mov,mp4 @ 0x1] moov atom not found\n", 1, false, "MEDIA_DECODE_FAILED"},
      {"Something else went wrong\n", 3, false, "MEDIA_FAILED"},
      // The first rule wins, whatever the letter case.
      {"INVALID DATA FOUND WHEN PROCESSING INPUT\nNo Space Left On Device\n", 1, false, "MEDIA_NO_SPACE"},
      {"Permission denied\nmoov atom not found\n", 1, false, "MEDIA_PERMISSION"},
      // FFmpeg 5.1 under -xerror: only the decoder's own message.
      {aac, 1, true, "MEDIA_DECODE_FAILED"},
      {aac_end, 1, true, "MEDIA_DECODE_FAILED"},
      {"[mp3float @ 0x5600aa] Header missing\n", 1, true, "MEDIA_DECODE_FAILED"},
      {aac, 1, false, "MEDIA_FAILED"},
      {aac, 2, true, "MEDIA_FAILED"},
      {aac + "av_interleaved_write_frame(): No space left on device\n", 1, true, "MEDIA_NO_SPACE"},
      {"/tmp/none.mp4: No such file or directory\n", 1, true, "MEDIA_FAILED"},
      {"Unrecognized option 'bogus'.\nError splitting the argument list: Option not found\n", 1, true,
       "MEDIA_FAILED"},
      {"[AVFilterGraph @ 0x56294ed7c680] No such filter: 'nosuch'\n", 1, true, "MEDIA_FAILED"},
      {"[mp4 @ 0x564e4acded00] Could not find tag for codec ffv1 in stream #0\n", 1, true,
       "MEDIA_FAILED"},
      {"[aac @ 0x55b6b85ef3c0]\n", 1, true, "MEDIA_FAILED"},
      {"[aac @ 0xzz] channel element 3.14 is not allocated\n", 1, true, "MEDIA_FAILED"},
  };
  const std::map<std::string, std::string> messages = {
      {"MEDIA_NO_SPACE", "媒体文件写入失败：可用磁盘空间不足，请清理空间后重试"},
      {"MEDIA_PERMISSION", "媒体文件读写被拒绝，请检查原视频和输出目录的访问权限"},
      {"MEDIA_DECODE_FAILED", DECODE_MESSAGE},
  };
  // The log grows through the whole loop, and each failed run must add exactly one entry.
  std::size_t logged = 0;
  for (const auto& c : cases) {
    write_file(dir_ / "tail", c.tail);
    write_file(dir_ / "status", std::to_string(c.status));
    Args args = {"-i", "in.mp4", "out.wav"};
    if (c.stop_on_error) args.insert(args.begin(), "-xerror");
    try {
      run(args);
      ADD_FAILURE() << c.tail;
    } catch (const ClientError& e) {
      EXPECT_EQ(e.code(), c.code) << c.tail;
      // Only the general failure names the exit status; the other codes have a fixed text.
      const std::string message =
          c.code == "MEDIA_FAILED" ? "本地媒体处理失败（FFmpeg退出码：" + std::to_string(c.status) +
                                         "），请查看本机 DubLoom 媒体诊断日志"
                                   : messages.at(c.code);
      EXPECT_EQ(e.message(), message) << c.tail;
    }
    const auto all = entries();
    ASSERT_EQ(all.size(), ++logged);
    EXPECT_THAT(all.back().first, ::testing::EndsWith(" " + c.code + " exit=" + std::to_string(c.status)));
    // The entry holds the tool's text plus one line end, so a tail that already ends in one is
    // followed by an empty line.
    EXPECT_EQ(all.back().second, c.tail + "\n");
  }
}

TEST_F(Logged, ChildEndedByASignalReportsTheNegativeSignal) {
  FakeRoot root;
  // The shell kills itself with signal 9. The expected status is the negative signal, -9, not the
  // 137 that the 128 + signal form would give.
  root.script("ffmpeg", "echo dying >&2\nkill -9 $$\n");
  try {
    run({"x"});
    ADD_FAILURE();
  } catch (const ClientError& e) {
    EXPECT_EQ(e.code(), "MEDIA_FAILED");
    EXPECT_EQ(e.message(), "本地媒体处理失败（FFmpeg退出码：-9），请查看本机 DubLoom 媒体诊断日志");
  }
  EXPECT_THAT(entries().at(0).first, ::testing::EndsWith(" MEDIA_FAILED exit=-9"));
}

TEST_F(Logged, AnErrorStreamHeldOpenAfterTheExitDelaysTheRunOnlyBriefly) {
  FakeRoot root;
  // A background process keeps the error stream open for 6 s after the tool has exited.
  root.script("ffmpeg", "sleep 6 >/dev/null &\necho 'before exit' >&2\nexit 1\n");
  // The background sleep inherits the error stream, so reading that stream to its end would take 6
  // s. Staying under 5 s shows that run stops waiting sooner, while the text written before the
  // exit must still reach the log.
  const auto started = std::chrono::steady_clock::now();
  EXPECT_THROW(run({"x"}), ClientError);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(5000));
  EXPECT_EQ(entries().at(0).second, "before exit\n\n");
}

TEST_F(Logged, TheTailKeepsTheLastThirtyLines) {
  FakeRoot root;
  root.script("ffmpeg", "i=1\nwhile [ $i -le 40 ]; do printf 'line %02d\\n' $i >&2; i=$((i+1)); done\n"
                        "printf 'no line end' >&2\nexit 1\n");
  EXPECT_THROW(run({"x"}), ClientError);
  std::string expected;
  // The script writes 40 numbered lines and one without a line end, 41 in all. The last thirty are
  // numbers 12 to 40, which is 29 lines, and the unfinished one.
  for (int i = 12; i <= 40; ++i) expected += "line " + std::string(i < 10 ? "0" : "") + std::to_string(i) + "\n";
  EXPECT_EQ(entries().at(0).second, expected + "no line end\n");
}

// Real FFmpeg failures.
TEST_F(Logged, RealFailuresAreClassified) {
  TempDir media;
  // Long enough that writing fails before the trailer (FFmpeg 5.1 exits 0 when only the
  // trailer cannot be written).
  testing::ffmpeg({"-f", "lavfi", "-i", "sine=duration=30", (media / "a.wav").string()});
  // Writing to /dev/full always fails for lack of space. The other three cases carry -xerror but
  // fail before any decoding, through a missing input, an unknown option or an unknown filter, and
  // must not be reported as damaged media.
  struct Case {
    Args args;
    std::string code;
  } cases[] = {
      {{"-i", media / "a.wav", "-c:a", "pcm_s16le", "-f", "wav", "/dev/full"}, "MEDIA_NO_SPACE"},
      {{"-xerror", "-i", media / "missing.mp4", "-map", "0:a:0", media / "o.wav"}, "MEDIA_FAILED"},
      {{"-xerror", "-i", media / "a.wav", "-bogus", media / "o.wav"}, "MEDIA_FAILED"},
      {{"-xerror", "-i", media / "a.wav", "-af", "nosuchfilter", media / "o.wav"}, "MEDIA_FAILED"},
  };
  for (const auto& c : cases) {
    try {
      run(c.args);
      ADD_FAILURE() << texts(c.args).back();
    } catch (const ClientError& e) {
      EXPECT_EQ(e.code(), c.code) << entries().back().second;
    }
  }
  // Paths of the run never reach the log.
  EXPECT_EQ(read_file(log()).find(media.path().string()), std::string::npos);
}

}  // namespace
}  // namespace dubloom::media
