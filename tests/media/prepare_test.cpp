/*
 * Runs prepare() on small generated videos and checks what it leaves in the workspace: a picture
 * without sound, a mono track and, for damaged sound, a recovery report. The first fixture makes
 * the source clips once for its suite and gives each test its own workspace and log folder. The
 * derived fixture puts shell scripts in front of the real tools, and small files in a control
 * folder tell them which call should fail, hang or lie. Results are built under staging names and
 * then published, so nearly every test ends by checking that no staging name is left and, after
 * most failures, that the earlier outputs are untouched.
 */
#include "media/media.hpp"

#include "common/wav.hpp"
#include "media_support.hpp"
#include "support/mount.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

namespace dubloom::media {
namespace {

namespace fs = std::filesystem;
using dubloom::testing::FakeRoot;
using dubloom::testing::read_file;
using dubloom::testing::ScopedEnv;
using dubloom::testing::TempDir;
using dubloom::testing::write_file;

// The names under which results are built before they are published. expect_no_staging() looks for
// exactly these, so a staging file added to prepare() but not here could stay behind unnoticed.
const char* const STAGED[] = {"preparing-silent.mp4", "preparing-source.wav",
                              "preparing-audio-recovery.json"};

// Overwrites the payload of the audio packets between from and to seconds with noise.
void damage_audio(const fs::path& file, double from, double to) {
  // ffprobe gives the position and size of each audio packet. Overwriting those bytes in place
  // leaves the container's own tables as they were, so the file still opens and trouble starts
  // when the sound is decoded.
  platform::ProcessSpec spec;
  spec.argv = {testing::real_tool("ffprobe"), "-v", "error", "-select_streams", "a", "-show_packets",
               "-show_entries", "packet=pts_time,size,pos", "-of", "json", file.string()};
  const Json packets = parse(platform::run_captured(spec, std::chrono::seconds(60)).out)["packets"];
  std::fstream out(file, std::ios::in | std::ios::out | std::ios::binary);
  // The fixed start value gives the same noise on every run, and so the same damage. The
  // arithmetic is unsigned and may wrap.
  std::uint32_t noise = 12345;
  std::size_t damaged = 0;
  for (const auto& packet : packets) {
    const double t = std::stod(packet["pts_time"].get<std::string>());
    // The range includes its start and excludes its end. Calling with -1 and 1e9 takes in the
    // whole track, also a first packet whose time is slightly below zero.
    if (t < from || t >= to) continue;
    const auto size = std::stoll(packet["size"].get<std::string>());
    out.seekp(std::stoll(packet["pos"].get<std::string>()));
    for (long long i = 0; i < size; ++i) {
      noise = noise * 1664525u + 1013904223u;
      out.put(static_cast<char>(noise >> 24));
    }
    damaged += static_cast<std::size_t>(size);
  }
  // Makes sure that packets were really hit, since a range that matches nothing would leave an
  // intact file and later tests would fail for no visible reason.
  ASSERT_GT(damaged, 2000u);
}

class Preparation : public ::testing::Test {
 protected:
  // Runs once per suite and not once per test, because encoding is slow. Faults inherits it, so
  // the clips are made again for that suite, after the first suite has deleted its folder and
  // before the pointer is used again.
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    const std::string picture = "testsrc=size=160x120:rate=25:duration=6";
    const std::string sound = "sine=frequency=440:sample_rate=44100:duration=6";
    testing::ffmpeg({"-f", "lavfi", "-i", picture, "-f", "lavfi", "-i", sound, "-c:v", "libx264",
                     "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest",
                     file("av.mp4").string()});
    testing::ffmpeg({"-f", "lavfi", "-i", sound, "-c:a", "aac", file("sound.m4a").string()});
    testing::ffmpeg({"-f", "lavfi", "-i", picture, "-c:v", "libx264", "-preset", "ultrafast",
                     file("picture.mp4").string()});
    // FFV1 cannot be stream-copied into MP4.
    testing::ffmpeg({"-f", "lavfi", "-i", picture, "-f", "lavfi", "-i", sound, "-c:v", "ffv1",
                     "-c:a", "pcm_s16le", "-shortest", file("ffv1.mkv").string()});
    // This clip lasts 20 s so that the damaged second, from 8 to 9, has intact sound on both
    // sides.
    testing::ffmpeg({"-f", "lavfi", "-i", "testsrc=size=160x120:rate=25:duration=20", "-f", "lavfi",
                     "-i", "sine=frequency=440:sample_rate=44100:duration=20", "-c:v", "libx264",
                     "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest",
                     file("damaged.mp4").string()});
    damage_audio(file("damaged.mp4"), 8, 9);
    // The same container with every audio packet overwritten: it opens and probes as a whole
    // video, but none of its sound can be recovered.
    fs::copy_file(file("av.mp4"), file("undecodable.mp4"));
    damage_audio(file("undecodable.mp4"), -1, 1e9);
  }
  static void TearDownTestSuite() { delete dir_; }
  static fs::path file(const std::string& name) { return dir_->path() / name; }
  static TempDir* dir_;

  TempDir workspace_;
  TempDir logs_;
  // Declared after logs_, whose path it needs. It sends the diagnostic log to a folder of the
  // test's own, so a test can tell whether its own runs have logged anything.
  ScopedEnv local_{"LOCALAPPDATA", logs_.path().string()};

  void expect_no_staging() const {
    // symlink_status does not follow links, so a link that points nowhere still counts as left
    // behind.
    for (const auto* name : STAGED) EXPECT_FALSE(fs::exists(fs::symlink_status(workspace_ / name))) << name;
  }
  static Json streams(const fs::path& path) { return parse(testing::ffprobe_json(path))["streams"]; }
};
TempDir* Preparation::dir_ = nullptr;

TEST_F(Preparation, SplitsPictureAndSound) {
  // A report from an earlier run. The sound of this clip is intact, so preparing it must remove
  // the report, or it would describe a track that is no longer there.
  write_file(workspace_ / "audio-recovery.json", "{\"version\": 1}");
  std::vector<int> reported;
  const auto out = prepare(file("av.mp4"), workspace_.path(), [&](int p) { reported.push_back(p); });
  EXPECT_EQ(out.silent, workspace_ / "silent.mp4");
  EXPECT_EQ(out.source, workspace_ / "source.wav");

  const Json picture = streams(out.silent);
  ASSERT_EQ(picture.size(), 1u);
  EXPECT_EQ(picture[0]["codec_type"], "video");
  EXPECT_EQ(picture[0]["codec_name"], "h264");

  wav::Reader track(out.source);
  EXPECT_EQ(track.channels(), 1);
  EXPECT_EQ(track.sample_rate(), 32000);
  EXPECT_EQ(track.sample_width(), 2);
  EXPECT_NEAR(track.duration(), 6.0, 0.1);

  EXPECT_FALSE(fs::exists(workspace_ / "audio-recovery.json"));
  expect_no_staging();
  // max_element of an empty range cannot be dereferenced, so the list is checked first. prepare()
  // itself must not report more than 99.
  ASSERT_FALSE(reported.empty());
  EXPECT_LE(*std::max_element(reported.begin(), reported.end()), 99);
}

// Another local user's links at the staging names and at the published names: replaced,
// never written through. The damaged source takes every road (FFmpeg's outputs, the rebuilt
// track, the report).
TEST_F(Preparation, PlantedLinksAreNotWrittenThrough) {
  TempDir outside;
  std::vector<fs::path> names;
  for (const char* name : STAGED) names.push_back(workspace_ / name);
  for (const char* name : {"silent.mp4", "source.wav", "audio-recovery.json"}) names.push_back(workspace_ / name);
  // Each name gets a link to its own outside file, numbered by its index, so a file that was
  // written through points to the name at fault.
  for (std::size_t i = 0; i < names.size(); ++i) {
    write_file(outside / std::to_string(i), "precious");
    fs::create_symlink(outside / std::to_string(i), names[i]);
  }
  const auto out = prepare(file("damaged.mp4"), workspace_.path(), {});
  for (std::size_t i = 0; i < names.size(); ++i) EXPECT_EQ(read_file(outside / std::to_string(i)), "precious") << names[i];
  // The type is read without following links, so a regular file proves that the link itself was
  // replaced.
  for (const fs::path& published : {out.silent, out.source, workspace_ / "audio-recovery.json"})
    EXPECT_EQ(fs::symlink_status(published).type(), fs::file_type::regular) << published;
  // The track keeps the full 20 s although one second of it could not be decoded.
  EXPECT_NEAR(wav::Reader(out.source).duration(), 20.0, 0.1);
  expect_no_staging();
}

TEST_F(Preparation, RefusesSourcesWithoutPictureOrSound) {
  for (const auto* name : {"sound.m4a", "picture.mp4"}) {
    try {
      prepare(file(name), workspace_.path(), {});
      ADD_FAILURE() << name;
    } catch (const ClientError& e) {
      EXPECT_EQ(e.message(), "请选择同时包含画面和音轨的视频") << name;
      EXPECT_EQ(e.code(), "CLIENT_ERROR");
    }
    // Both sources share the workspace, so an empty folder after each one shows that neither
    // staging files nor outputs were left.
    EXPECT_TRUE(fs::is_empty(workspace_.path()));
  }
}

TEST_F(Preparation, ReencodesAPictureThatCannotBeCopied) {
  const auto out = prepare(file("ffv1.mkv"), workspace_.path(), {});
  const Json picture = streams(out.silent);
  ASSERT_EQ(picture.size(), 1u);
  // The picture copy fails for FFV1, so prepare() falls back to encoding, and the result has to be
  // H.264 in yuv420p.
  EXPECT_EQ(picture[0]["codec_name"], "h264");
  EXPECT_EQ(picture[0]["pix_fmt"], "yuv420p");
  expect_no_staging();
}

TEST_F(Preparation, DamagedSoundIsRecovered) {
  // The ordinary extraction stops on the decoder's error and is classified as damage.
  try {
    // With -xerror ffmpeg stops at the first decoding error. Without it the tool could carry on
    // past the damage and still report success, and the damage would go unseen.
    run({"-xerror", "-i", file("damaged.mp4"), "-map", "0:a:0", "-vn", "-af",
         "aresample=async=1:first_pts=0", "-ac", "1", "-ar", "32000", "-c:a", "pcm_s16le",
         workspace_ / "plain.wav"});
    ADD_FAILURE() << "the damaged source decoded";
  } catch (const ClientError& e) {
    EXPECT_EQ(e.code(), "MEDIA_DECODE_FAILED");
  }
  // The stopped run may leave a partial file, which is removed before the workspace is used for
  // the real preparation.
  fs::remove(workspace_ / "plain.wav");

  std::vector<int> ordinary, recovery;
  const auto out = prepare(file("damaged.mp4"), workspace_.path(),
                           [&](int p) { ordinary.push_back(p); }, [&](int p) { recovery.push_back(p); });
  EXPECT_FALSE(recovery.empty());
  const double duration = probe(file("damaged.mp4")).second;
  wav::Reader track(out.source);
  // The length must match to the frame, not roughly: a source of exactly 20 s gives 20 * 32000 =
  // 640000 frames. Lost sound is filled with silence and not cut out, or everything after it would
  // drift from the picture.
  EXPECT_EQ(track.frames(), static_cast<std::uint64_t>(std::llround(duration * 32000)));

  const Json report = parse(read_file(workspace_ / "audio-recovery.json"));
  EXPECT_EQ(report["version"], 1);
  EXPECT_GT(report["silence_seconds"].get<double>(), 0.0);
  ASSERT_FALSE(report["intervals"].empty());
  for (const auto& interval : report["intervals"]) {
    // The damage lies between 8 and 9 s. Half a second is allowed on each side because the lost
    // stretch need not begin and end exactly at the damaged packets.
    EXPECT_GE(interval["start"].get<double>(), 7.5);
    EXPECT_LE(interval["end"].get<double>(), 9.5);
  }
  expect_no_staging();
}

// A root whose ffmpeg and ffprobe wrap the real ones and fail, lie, write sparse files or
// hang on the calls the control folder names (a hanging ffmpeg notes that it was stopped; an
// ffprobe told to await answers only once a hanging ffmpeg has started).
class Faults : public Preparation {
 protected:
  FakeRoot root_;
  TempDir control_;

  void SetUp() override {
    const std::string ctl = control_.path().string();
    // A WAV header without data: a track made large by truncation is then a whole WAV file.
    const std::string header = (root_.path() / "header.wav").string();
    {
      const char bytes[] = "RIFF\x24\0\0\0WAVEfmt \x10\0\0\0\x01\0\x01\0\0\x7d\0\0\0\xfa\0\0\x02\0\x10\0data\0\0\0";
      // The length is passed because the text holds zero bytes and would otherwise end at the
      // first one. sizeof counts the literal's closing zero as well, which supplies the last byte
      // of the header.
      write_file(header, std::string(bytes, sizeof bytes));
    }
    // Each call raises the counter and looks for hang.N, fail.N and size.N in that order; with
    // none of them the real tool runs. The last argument is the output file, and a hang or a
    // failure first writes "partial" to it, so that there is something to clean up. "started" is
    // written after the trap is set, so a stop that follows it is always noted. The sleep runs in
    // the background because a shell handles the signal during wait, but not during a foreground
    // command.
    root_.script("ffmpeg",
                 "c=$(cat '" + ctl + "/count' 2>/dev/null || echo 0); c=$((c+1)); echo $c > '" + ctl +
                     "/count'\nfor last; do :; done\n"
                     "if [ -f '" + ctl + "/hang.'$c ]; then printf partial > \"$last\"; sleep 20 & s=$!\n"
                     "trap \"kill $s; echo > '" + ctl + "/stopped.$c'; exit 143\" TERM\n"
                     "echo > '" + ctl + "/started'; wait $s; exit 0; fi\n"
                     "if [ -f '" + ctl + "/fail.'$c ]; then printf partial > \"$last\"; cat '" + ctl +
                     "/fail.'$c >&2; exit 1; fi\n"
                     "if [ -f '" + ctl + "/size.'$c ]; then case \"$last\" in *.wav) cp '" + header +
                     "' \"$last\";; esac; truncate -s $(cat '" + ctl + "/size.'$c) \"$last\"; exit 0; fi\n"
                     "exec '" + testing::real_tool("ffmpeg") + "' \"$@\"\n");
    // Canned answers are chosen by the base name of the probed file: probe.NAME holds the output
    // and status.NAME the exit code, 0 when absent. Files without an answer go to the real
    // ffprobe.
    root_.script("ffprobe", "if [ -f '" + ctl + "/await' ]; then while [ ! -f '" + ctl +
                                "/started' ]; do sleep 0.01; done; fi\n"
                            "for last; do :; done\nname=$(basename \"$last\")\n"
                            "if [ -f '" + ctl + "/probe.'$name ]; then cat '" + ctl +
                                "/probe.'$name; exit $(cat '" + ctl + "/status.'$name 2>/dev/null || echo 0); fi\n"
                                "exec '" + testing::real_tool("ffprobe") + "' \"$@\"\n");
    reset();
  }

  // No faults planned, no calls counted, the earlier outputs in place.
  void reset() const {
    // The call counter and the "started" and "stopped" marks are files in this folder too, so
    // clearing it makes the next ffmpeg call number 1 again.
    for (const auto& entry : fs::directory_iterator(control_.path())) fs::remove(entry.path());
    write_file(workspace_ / "silent.mp4", "earlier picture");
    write_file(workspace_ / "source.wav", "earlier track");
    write_file(workspace_ / "audio-recovery.json", "earlier report");
  }

  void control(const std::string& name, const std::string& text) const { write_file(control_ / name, text); }
  int calls() const {
    // Counts the ffmpeg calls alone, since the ffprobe script does not touch the counter. No file
    // means no call yet.
    return fs::exists(control_ / "count") ? std::stoi(read_file(control_ / "count")) : 0;
  }
  static std::string probed(double duration) {
    // The duration is text, as ffprobe writes it, and both kinds of stream are listed, so that a
    // test fails on the duration and not on a missing track.
    return R"({"format": {"duration": ")" + shortest(duration) +
           R"("}, "streams": [{"codec_type": "video"}, {"codec_type": "audio"}]})";
  }
  void expect_earlier_outputs() const {
    EXPECT_EQ(read_file(workspace_ / "silent.mp4"), "earlier picture");
    EXPECT_EQ(read_file(workspace_ / "source.wav"), "earlier track");
    EXPECT_EQ(read_file(workspace_ / "audio-recovery.json"), "earlier report");
  }
  void expect_failure(const fs::path& source, const std::string& code, const std::string& message) {
    try {
      // A failed preparation has to leave the workspace as it was: no staging files and all three
      // earlier outputs unchanged. An empty message means that just the code is compared.
      prepare(source, workspace_.path(), {});
      ADD_FAILURE() << "prepared";
    } catch (const ClientError& e) {
      EXPECT_EQ(e.code(), code);
      if (!message.empty()) {
        EXPECT_EQ(e.message(), message);
      }
    }
    expect_no_staging();
    expect_earlier_outputs();
  }
};

TEST_F(Faults, FailedRunsStopThePreparation) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> failures;  // call → error output
    std::string code;
    int calls;
  } cases[] = {
      // The picture copy fails for lack of space or permission: no re-encoding.
      {{{"fail.1", "av_interleaved_write_frame(): No space left on device\n"}}, "MEDIA_NO_SPACE", 1},
      {{{"fail.1", "preparing-silent.mp4: Permission denied\n"}}, "MEDIA_PERMISSION", 1},
      // The copy fails otherwise and so does the re-encoding.
      {{{"fail.1", "Could not write header: Invalid argument\n"}, {"fail.2", "[libx264 @ 0x1] broken\n"}},
       "MEDIA_FAILED", 2},
      // The sound fails other than by damage: no recovery decode runs.
      {{{"fail.2", "Conversion failed!\n"}}, "MEDIA_FAILED", 2},
  };
  for (const auto& c : cases) {
    reset();
    // Call 1 is the picture copy. What call 2 is depends on it: the sound when the copy went well,
    // the re-encoding when it failed. So fail.2 alone breaks the sound, while fail.1 with fail.2
    // breaks both attempts at the picture.
    for (const auto& [call, text] : c.failures) control(call, text);
    expect_failure(file("av.mp4"), c.code, "");
    // The count shows that nothing more was tried. Lack of space, for example, must end after one
    // call, since a second encoding would meet the same full disk.
    EXPECT_EQ(calls(), c.calls) << c.failures.front().second;
  }
}

TEST_F(Faults, OutputsOverTheSizeLimits) {
  // Each size is one byte over its limit: 5 GiB (5368709120) for the picture of call 1 and 2 GiB
  // (2147483648) for the track of call 2. The files are sparse, so they take almost no disk space.
  struct Case {
    std::string call;
    std::string size;
    std::string code;
  } cases[] = {
      {"size.1", "5368709121", "CLIENT_ERROR"},
      {"size.2", "2147483649", "CLIENT_ERROR"},
  };
  for (const auto& c : cases) {
    reset();
    control(c.call, c.size);
    expect_failure(file("av.mp4"), c.code, "分离后的文件超过服务端上传限制");
  }
  // At the limit the size passes and the (silent, sparse) track fails its duration check.
  reset();
  control("size.2", "2147483648");
  expect_failure(file("av.mp4"), "MEDIA_DURATION_MISMATCH", "分离后的音视频时长不完整，请重新获取或重新导出原视频后重试");
}

TEST_F(Faults, DurationTolerance) {
  // The allowance grows with the length of the source: 1 s is accepted at 40 s and 2 s at 100 s.
  // The rows fit the larger of one second and two percent, as 2 % of 40 s would be just 0.8 s.
  struct Case {
    double source;
    double picture;
    double track;
    bool accepted;
  } cases[] = {
      {40, 41, 39, true},      {40, 41.001, 40, false}, {40, 40, 38.99, false},
      {100, 102, 98, true},    {100, 100, 102.01, false},
  };
  for (const auto& c : cases) {
    reset();
    control("probe.av.mp4", probed(c.source));
    // The durations are planned for the staging names because the outputs are checked before they
    // are published. Once they had been moved, the earlier files would already be lost.
    control("probe.preparing-silent.mp4", probed(c.picture));
    control("probe.preparing-source.wav", probed(c.track));
    if (c.accepted) {
      EXPECT_NO_THROW(prepare(file("av.mp4"), workspace_.path(), {})) << c.picture << " " << c.track;
      expect_no_staging();
      EXPECT_FALSE(fs::exists(workspace_ / "audio-recovery.json"));
    } else {
      expect_failure(file("av.mp4"), "MEDIA_DURATION_MISMATCH",
                     "分离后的音视频时长不完整，请重新获取或重新导出原视频后重试");
    }
  }
}

TEST_F(Faults, ProbeFailuresOfSourceAndOutputs) {
  // Twelve hours are 43200 s, so this source is half a second too long.
  control("probe.av.mp4", probed(43200.5));
  expect_failure(file("av.mp4"), "CLIENT_ERROR", "视频时长不能超过12小时");
  // The source is probed for real again, so the second failure comes from the new track alone.
  fs::remove(control_ / "probe.av.mp4");
  control("probe.preparing-source.wav", "");
  control("status.preparing-source.wav", "1");
  expect_failure(file("av.mp4"), "CLIENT_ERROR", "无法读取有效媒体时长，请检查文件");
}

// The picture copy starts while the source is probed. A source that fails its checks stops
// the copy instead of waiting for it, and leaves neither a staging file nor a log entry; a
// missing ffmpeg shows only once the source has passed.
TEST_F(Faults, SourceFailuresStopTheStartedCopy) {
  // Names a valid duration but no sound, so the source fails on its streams and not on its length.
  const std::string picture_only = R"({"format": {"duration": "6"}, "streams": [{"codec_type": "video"}]})";
  struct Case {
    std::string probe;
    std::string status;
    bool ffmpeg;
    std::string code;
    std::string message;
  } cases[] = {
      {"", "1", true, "CLIENT_ERROR", "无法读取有效媒体时长，请检查文件"},
      {picture_only, "0", true, "CLIENT_ERROR", "请选择同时包含画面和音轨的视频"},
      {probed(43200.5), "0", true, "CLIENT_ERROR", "视频时长不能超过12小时"},
      {picture_only, "0", false, "CLIENT_ERROR", "请选择同时包含画面和音轨的视频"},
      {probed(6), "0", false, "MISSING_MEDIA_TOOL", "安装包缺少媒体处理工具，请重新安装完整版本"},
  };
  const fs::path tool = root_.tool("ffmpeg");
  const fs::path away = tool.string() + ".away";
  for (const auto& c : cases) {
    reset();
    control("probe.av.mp4", c.probe);
    control("status.av.mp4", c.status);
    if (c.ffmpeg) {
      // The first copy hangs until it is stopped, and ffprobe answers only after that copy has
      // started. Without the wait the source could be refused before the copy runs, and the test
      // would show nothing. It is planned just where ffmpeg exists, because otherwise ffprobe
      // would wait forever.
      control("hang.1", "");
      control("await", "");
    } else {
      fs::rename(tool, away);
    }
    expect_failure(file("av.mp4"), c.code, c.message);
    // The tool goes back before the next case. expect_failure() catches the ClientError, so this
    // line is reached after an expected failure.
    if (!c.ffmpeg) fs::rename(away, tool);
    EXPECT_EQ(calls(), c.ffmpeg ? 1 : 0) << c.message;
    // The mark is written by the script's own signal handler, so it proves that the copy was
    // stopped and did not simply run out.
    EXPECT_EQ(fs::exists(control_ / "stopped.1"), c.ffmpeg) << c.message;
    EXPECT_FALSE(fs::exists(log_path())) << c.message;
  }
}

TEST_F(Faults, WhollyUndecodableSound) {
  // No fault is planned, so the real tools run on the sound. A track of pure silence would pass a
  // check of its length, so the failure has to be raised as an error of its own.
  expect_failure(file("undecodable.mp4"), "MEDIA_DECODE_FAILED",
                 "整条音轨均无法恢复，未生成全静音素材；请重新获取原视频");
}

// The workspace on a file system that holds the earlier outputs and the new picture and track
// (measured by a first preparation) and not one page more.
TEST_F(Faults, FullDiskWhileWritingTheReport) {
  // The measuring run writes to another folder, so its files take no room in the workspace and
  // leave the earlier outputs there alone.
  TempDir measure;
  prepare(file("damaged.mp4"), measure.path(), {});
  // Files take whole pages of 4096 bytes: 4096 stays 4096 and 4097 becomes 8192. The three short
  // earlier outputs therefore need one page each, the 3 * 4096 below.
  const auto pages = [](std::uintmax_t bytes) { return (bytes + 4095) / 4096 * 4096; };
  const std::uintmax_t room = 3 * 4096 + pages(fs::file_size(measure / "silent.mp4")) +
                              pages(fs::file_size(measure / "source.wav"));
  testing::ScopedMount small(workspace_.path(), room);
  if (!small.mounted()) GTEST_SKIP() << "mounting a file system is not allowed here";
  // The mount hides the files SetUp wrote, so the earlier outputs are written again, now on the
  // small file system where they take up their pages.
  reset();
  expect_failure(file("damaged.mp4"), "MEDIA_NO_SPACE", "媒体文件写入失败：可用磁盘空间不足，请清理空间后重试");
}

TEST_F(Faults, PublishingFailureLeavesNoStaging) {
  fs::remove(workspace_ / "source.wav");
  // A file cannot be moved onto a folder that is not empty, so publishing the track fails after
  // both outputs have been built and checked. The file system's own exception reaches the caller,
  // and the staging files still have to go.
  fs::create_directories(workspace_ / "source.wav" / "occupied");
  EXPECT_THROW(prepare(file("av.mp4"), workspace_.path(), {}), fs::filesystem_error);
  expect_no_staging();
}

}  // namespace
}  // namespace dubloom::media
