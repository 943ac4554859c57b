// Compositions that must stop, each with the message and code the user sees, and the colour
// handling of HDR and SDR pictures. Short, small media throughout.
#include "composition/composition.hpp"
#include "media/editing.hpp"

#include "media/composition_support.hpp"
#include "support/mount.hpp"
#include "duration_timeline/duration_timeline.hpp"
#include "relaxed_timeline/relaxed_timeline.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <thread>

namespace dubloom::media {
namespace {

namespace fs = std::filesystem;
using composition::compose;
using composition::FONT_FILE;
using testing::TempDir;

// Runs compositions on generated six-second media, matching SOURCE, and compares the refusal text
// and code, or the colour tags of the result. The suite shares one media folder, while each test
// gets its own clips, workspace and log folder. Units come from unit(); a test may turn them into
// a timing manifest by hand through entry() or with a planner, and refusal() then reduces the
// outcome to two strings. The full-disk and interrupted tests call compose directly, because they
// also inspect or disturb the workspace while it is in use.
constexpr double SOURCE = 6.0;

struct Refusal {
  std::string message;
  std::string code;
};

class ComposeFailures : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Shared by pointer so that the folder is made when the suite starts and deleted when it ends,
    // not during static initialisation. Pictures added by single tests land here too and stay
    // until the suite is over.
    media_ = new TempDir;
    picture("silent.mp4", "testsrc2=size=160x90:rate=10:duration=6");
    testing::ffmpeg({"-f", "lavfi", "-i", "sine=frequency=100:duration=6", "-ac", "1", "-ar", "32000",
                     (*media_ / "background.wav").string()});
  }
  static void TearDownTestSuite() {
    delete media_;
    media_ = nullptr;
  }
  static fs::path picture(const std::string& name, const std::string& source, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"-f", "lavfi", "-i", source, "-c:v", "libx264", "-pix_fmt", "yuv420p"};
    // The extra options go before the output name, because FFmpeg applies output options to the
    // next output file on its command line.
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back((*media_ / name).string());
    testing::ffmpeg(args);
    return *media_ / name;
  }

  // A speech unit with its downloaded clip of the given length.
  Json unit(int id, double start, double end, double length, int speaker = 1) {
    // The clip's length is independent of its slot: unit(1, 1, 2, 1.42) has target_seconds 1 but a
    // 1.42 s file. The actual duration is left out here; measured() and entry() read it from the
    // file.
    const std::string n = std::to_string(id);
    const fs::path clip = dir_ / ("clip-" + n + ".wav");
    testing::tone(clip, length);
    Json match = {{"start", start}, {"end", end}, {"target_seconds", end - start}};
    return {{"id", id}, {"text", "line " + n}, {"start", start}, {"end", end}, {"speaker_id", speaker},
            {"duration_match", match}, {"audio_key", "speech/" + n + ".wav"}, {"input_digest", "digest-" + n},
            {"path", clip.string()}};
  }
  // Takes the units by value, so the caller's clips stay without actual_duration and can still be
  // handed to compose as they were.
  static Json measured(Json units) {
    for (Json& u : units) u["actual_duration"] = wav::Reader(u["path"].get<std::string>()).duration();
    return units;
  }
  // A version-4 manifest entry for a unit as the cloud would plan it.
  static Json entry(Json unit, double speed, double deadline, int group) {
    unit["actual_duration"] = wav::Reader(unit["path"].get<std::string>()).duration();
    unit["speed"] = speed, unit["timing_group"] = group, unit["deadline"] = deadline, unit["gap_before"] = 0.0;
    return unit;
  }
  static Json manifest(int version, const Json& entries, const Json& output) {
    // The empty retiming list means the manifest asks for no extension of the picture.
    return {{"timing_version", version}, {"planned_segments", entries}, {"retiming", Json::array()},
            {"output_duration", output}};
  }
  // Reshapes a planner's result into a manifest: its "segments" become "planned_segments", and the
  // caller supplies the version.
  static Json manifest_of(const Json& plan, int version) {
    return {{"timing_version", version}, {"planned_segments", plan["segments"]}, {"retiming", plan["retiming"]},
            {"output_duration", plan["output_duration"]}};
  }

  // The default paths are evaluated at each call, so media_ is dereferenced only once the suite
  // has set it. A composition that succeeds gives "accepted", which makes a failed comparison
  // readable; exceptions other than ClientError escape to the test.
  Refusal refusal(const Json& clips, const std::optional<Json>& manifest = std::nullopt,
                  const fs::path& silent = *media_ / "silent.mp4",
                  const fs::path& background = *media_ / "background.wav") {
    try {
      compose(workspace_.path(), silent, background, clips, SOURCE, {}, std::nullopt, manifest);
    } catch (const ClientError& e) {
      return {e.message(), e.code()};
    }
    return {"accepted", ""};
  }

  static TempDir* media_;
  TempDir dir_;
  TempDir workspace_;
  TempDir logs_;
  // Declared after logs_, whose path it needs, and therefore destroyed before that folder is
  // deleted.
  testing::ScopedEnv log_folder_{"LOCALAPPDATA", logs_.path().string()};
};

TempDir* ComposeFailures::media_ = nullptr;

TEST_F(ComposeFailures, NothingToCompose) {
  const auto r = refusal(Json::array());
  EXPECT_EQ(r.message, "配音和字幕产物为空");
  EXPECT_EQ(r.code, "CLIENT_ERROR");
}

TEST_F(ComposeFailures, ClipOverTheSpeedLimit) {
  // Planned at 1.4 for a 1.42 s clip in one second: the plan passes (within 0.03 s), the
  // fitting refuses to go faster than 1.401.
  const Json clips = Json::array({unit(1, 1, 2, 1.42)});
  // At speed 1.4 the clip lasts 1.42 / 1.4 = 1.014 s, only 0.014 s over its slot. Filling exactly
  // one second would take speed 1.42.
  const auto r = refusal(clips, manifest(4, Json::array({entry(clips[0], 1.4, 2.0, 0)}), 6.0));
  EXPECT_EQ(r.message, "配音超过允许语速，未强制加速或截断");
  EXPECT_EQ(r.code, "SPEECH_TOO_LONG");
}

TEST_F(ComposeFailures, ClipPastTheEnd) {
  // The last unit's clip cannot fit before the end of the picture even with an extension.
  const auto r = refusal(Json::array({unit(1, 1, 2, 1.0), unit(2, 5, 6, 3.5)}));
  // The slot from 5 to 6 grows to two seconds with the one-second extension named in the message,
  // and 3.5 s of speech in 2 s would still need speed 1.75.
  EXPECT_EQ(r.message, "局部画面延长1秒并调整语速后仍放不下配音，请缩短文案后重试");
  EXPECT_EQ(r.code, "SPEECH_TOO_LONG");
}

TEST_F(ComposeFailures, OverlappingClips) {
  const Json clips = Json::array({unit(1, 1, 3, 2.0), unit(2, 2.5, 4, 1.5)});
  // The first entry plays until 3.0 and the second starts at 2.5, an overlap of half a second.
  // Both run at speed 1.0, so it is the overlap that is refused and not the speed.
  const Json entries = Json::array({entry(clips[0], 1.0, 3.0, 0), entry(clips[1], 1.0, 4.0, 1)});
  const auto r = refusal(clips, manifest(4, entries, 6.0));
  EXPECT_EQ(r.message, "配音时间清单重叠或语速超限");
  EXPECT_EQ(r.code, "INVALID_TIMELINE");
}

TEST_F(ComposeFailures, MissingFont) {
  testing::FakeRoot root;  // the tools, but no assets/fonts
  // The real tools are linked in so that the font is the only thing lacking.
  root.link_real("ffmpeg");
  root.link_real("ffprobe");
  const auto r = refusal(Json::array({unit(1, 1, 2, 1.0)}));
  EXPECT_EQ(r.message, "安装包缺少字幕字体，请重新安装完整版本");
  EXPECT_EQ(r.code, "CLIENT_ERROR");
}

TEST_F(ComposeFailures, BackgroundWithoutSound) {
  // The picture doubles as the background: it exists and can be read, but was made from a video
  // source alone and has no audio stream.
  const auto r = refusal(Json::array({unit(1, 1, 2, 1.0)}), std::nullopt, *media_ / "silent.mp4", *media_ / "silent.mp4");
  EXPECT_EQ(r.message, "背景音文件没有可用音轨，请重新下载素材后重试");
  EXPECT_EQ(r.code, "BACKGROUND_AUDIO_INVALID");
}

TEST_F(ComposeFailures, UnusableFrameRate) {
  // Half a frame per second, with plans that extend the picture.
  const fs::path slow = picture("slow.mp4", "testsrc2=size=160x90:rate=1/2:duration=6");
  // The first clip needs 3 s in a 2 s slot, and the next unit begins only 0.1 s after that slot
  // ends.
  const Json clips = Json::array({unit(1, 1, 3, 3.0), unit(2, 3.1, 5, 1.6, 2)});
  const Json seven = relaxed_timeline::plan(measured(clips), SOURCE);
  // Guards the premise of the test: a plan without retiming would not extend the picture. This
  // plan is passed on as it stands, while the matched one below first goes through manifest_of as
  // version 6.
  ASSERT_FALSE(seven["retiming"].empty());
  const auto r7 = refusal(clips, seven, slow);
  EXPECT_EQ(r7.message, "视频帧率无效");
  EXPECT_EQ(r7.code, "INVALID_TIMELINE");
  const Json six = duration_timeline::matched_plan(measured(clips), SOURCE);
  ASSERT_FALSE(six["retiming"].empty());
  const auto r6 = refusal(clips, manifest_of(six, 6), slow);
  EXPECT_EQ(r6.message, "原视频帧率无法用于平滑补帧，请重新导出后重试");
  EXPECT_EQ(r6.code, "INVALID_TIMELINE");
}

// A workspace on a small file system that the intermediate files fit on but the encode of a
// picture of noise does not. Falls back to an encoder that fails the way a full disk does
// where mounting is not allowed.
TEST_F(ComposeFailures, FullDiskDuringTheEncode) {
  const fs::path noise = picture("noise.mp4", "nullsrc=s=320x180:r=25:d=6,geq=random(1)*255:128:128");
  const fs::path small = dir_ / "small";
  fs::create_directories(small);
  // Mounting needs privileges, so a failure here is not an error: it selects the scripted encoder
  // below.
  const bool mounted = ::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=3m") == 0;
  std::optional<testing::FakeRoot> root;
  if (!mounted) {
    root.emplace();
    root->link_real("ffprobe");
    // The replacement root needs the font as well; MissingFont shows that a root without it is
    // refused.
    fs::create_directories(root->path() / "assets" / "fonts");
    fs::create_symlink(testing::source_dir() / "assets" / "fonts" / FONT_FILE, root->path() / "assets" / "fonts" / FONT_FILE);
    // For a command line that mentions libx264, the loop leaves the last argument, the output
    // file, in "last". The script writes 100,000 bytes there, reports a full disk and exits with
    // 1, so a partial output is left behind as on a real full disk. Other calls go to the real
    // FFmpeg.
    root->script("ffmpeg", "case \"$*\" in *libx264*) for last; do :; done; head -c 100000 /dev/zero > \"$last\";"
                           " echo \"$last: No space left on device\" >&2; exit 1;; esac\nexec '" +
                               testing::real_tool("ffmpeg") + "' \"$@\"\n");
  }
  // Unmounts on every way out of the test, and before the fixture deletes dir_, since a folder
  // with something mounted on it cannot be removed.
  struct Unmount {
    bool mounted;
    fs::path path;
    ~Unmount() {
      if (mounted) ::umount(path.c_str());
    }
  } unmount{mounted, small};
  // The font is linked in, as an existing font is never copied again.
  fs::create_directories(small / "fonts");
  fs::create_symlink(testing::source_dir() / "assets" / "fonts" / FONT_FILE, small / "fonts" / FONT_FILE);
  // A failed composition must not leave this older file to be taken for its result; the check on
  // final.mp4 below covers that.
  testing::write_file(small / "final.mp4", "an earlier result");

  Refusal r{"accepted", ""};
  try {
    compose(small, noise, *media_ / "background.wav", Json::array({unit(1, 1, 2, 1.0)}), SOURCE, {});
  } catch (const ClientError& e) {
    r = {e.message(), e.code()};
  }
  EXPECT_EQ(r.message, "媒体文件写入失败：可用磁盘空间不足，请清理空间后重试") << (mounted ? "tmpfs" : "injected");
  EXPECT_EQ(r.code, "MEDIA_NO_SPACE");
  // The mixed sound being there shows that the earlier steps succeeded and the failure came later.
  EXPECT_TRUE(fs::exists(small / "mixed.wav"));
  EXPECT_FALSE(fs::exists(small / "final.mp4"));
  EXPECT_FALSE(fs::exists(small / "composing-final.mp4"));
}

// A workspace too small for even the first fitted clip: FFmpeg exits 0 over a cut
// "fit-0.wav", and the composition fails as a full disk instead of reading the cut file on.
TEST_F(ComposeFailures, FullDiskWhileFittingAClip) {
  const fs::path noise = picture("noise.mp4", "nullsrc=s=320x180:r=25:d=6,geq=random(1)*255:128:128");
  // Only 32 KiB, far less than the 3 MB of the test above. There is no scripted fallback here, so
  // the test is skipped where mounting is not allowed.
  testing::ScopedMount small(dir_ / "small", 32768);
  if (!small.mounted()) GTEST_SKIP() << "no small file system to fill here";
  Refusal r{"accepted", ""};
  try {
    compose(dir_ / "small", noise, *media_ / "background.wav", Json::array({unit(1, 1, 2, 1.0)}), SOURCE, {});
  } catch (const ClientError& e) {
    r = {e.message(), e.code()};
  }
  EXPECT_EQ(r.message, "媒体文件写入失败：可用磁盘空间不足，请清理空间后重试");
  EXPECT_EQ(r.code, "MEDIA_NO_SPACE");
  EXPECT_FALSE(fs::exists(dir_ / "small" / "final.mp4"));
}

// The FFmpeg process running in the directory, or 0.
pid_t encoder_in(const fs::path& directory) {
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    // Entries of /proc named by digits alone are processes; the rest is skipped, which also keeps
    // std::stol below from throwing.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code error;
    // A process may end during the walk, or its folder may be unreadable. The error code turns
    // both into a skipped entry instead of an exception.
    const fs::path cwd = fs::read_symlink(entry.path() / "cwd", error);
    if (error || cwd != directory) continue;
    std::ifstream comm(entry.path() / "comm");
    std::string command;
    std::getline(comm, command);
    if (command == "ffmpeg") return static_cast<pid_t>(std::stol(name));
  }
  return 0;
}

TEST_F(ComposeFailures, InterruptedEncode) {
  const fs::path noise = *media_ / "noise-long.mp4";
  if (!fs::exists(noise)) picture("noise-long.mp4", "nullsrc=s=320x180:r=25:d=6,geq=random(1)*255:128:128");
  testing::write_file(workspace_ / "final.mp4", "an earlier result");
  // compose blocks until its encoder ends, so it runs on another thread while this one looks for
  // the process. Its exception is kept in the future and thrown again by get().
  auto running = std::async(std::launch::async, [&] {
    return compose(workspace_.path(), noise, *media_ / "background.wav", Json::array({unit(1, 1, 2, 1.0)}), SOURCE, {});
  });
  // Stop the encoder once it has begun writing.
  const fs::path workspace = fs::canonical(workspace_.path());
  bool killed = false;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!killed && std::chrono::steady_clock::now() < give_up &&
         running.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
    const pid_t encoder = encoder_in(workspace);
    // FFmpeg also runs in earlier steps, so the partial output must exist before the process is
    // killed. The test for 0 has to come first: kill with pid 0 signals the caller's whole process
    // group, the test itself included.
    if (encoder != 0 && fs::exists(workspace / "composing-final.mp4")) killed = ::kill(encoder, SIGKILL) == 0;
  }
  ASSERT_TRUE(killed);
  try {
    running.get();
    ADD_FAILURE() << "the interrupted composition succeeded";
  } catch (const ClientError& e) {
    EXPECT_EQ(e.code(), "MEDIA_FAILED");
    // The -9 is the number of SIGKILL, negated because the process was ended by a signal.
    EXPECT_EQ(e.message(), "本地媒体处理失败（FFmpeg退出码：-9），请查看本机 DubLoom 媒体诊断日志");
  }
  EXPECT_FALSE(fs::exists(workspace_ / "final.mp4"));
  EXPECT_FALSE(fs::exists(workspace_ / "composing-final.mp4"));
}

TEST(ColourArguments, HdrAndKnownTags) {
  const auto texts_of = [](const Json& stream) { return texts(colour_arguments(stream)); };
  using Words = std::vector<std::string>;
  // An HDR transfer replaces all three tags with bt709 and drops the source's own range and
  // primaries.
  EXPECT_EQ(texts_of({{"color_transfer", "smpte2084"}, {"color_range", "tv"}, {"color_primaries", "bt2020"}}),
            (Words{"-color_primaries", "bt709", "-color_trc", "bt709", "-colorspace", "bt709"}));
  EXPECT_EQ(texts_of({{"color_transfer", "arib-std-b67"}}),
            (Words{"-color_primaries", "bt709", "-color_trc", "bt709", "-colorspace", "bt709"}));
  EXPECT_EQ(texts_of({{"color_range", "tv"}, {"color_space", "unknown"}}), (Words{"-color_range", "tv"}));
  // "reserved" and "unspecified" count as no tag, like "unknown" above, so only the space and the
  // range are passed on.
  EXPECT_EQ(texts_of({{"color_space", "bt709"}, {"color_primaries", "reserved"}, {"color_transfer", "unspecified"},
                      {"color_range", "pc"}}),
            (Words{"-colorspace", "bt709", "-color_range", "pc"}));
  EXPECT_EQ(texts_of(Json::object()), Words{});
  EXPECT_TRUE(is_hdr({{"color_transfer", "smpte2084"}}));
  EXPECT_FALSE(is_hdr({{"color_transfer", "bt709"}}));
}

TEST_F(ComposeFailures, HdrIsToneMappedAndSdrKeepsItsTags) {
  const fs::path hdr = picture("hdr.mp4", "testsrc2=size=160x90:rate=10:duration=6",
                               {"-color_trc", "smpte2084", "-color_primaries", "bt2020", "-colorspace", "bt2020nc"});
  const fs::path sdr = picture("sdr.mp4", "testsrc2=size=160x90:rate=10:duration=6",
                               {"-color_trc", "bt709", "-color_primaries", "bt709", "-colorspace", "bt709",
                                "-color_range", "tv"});
  // Confirms that the source really carries the HDR tag; otherwise the bt709 checks below could
  // pass without any conversion.
  ASSERT_EQ(testing::video_stream(hdr).value("color_transfer", ""), "smpte2084");
  const Json clips = Json::array({unit(1, 1, 2, 1.0)});
  {
    TempDir workspace;
    const Json out = testing::video_stream(compose(workspace.path(), hdr, *media_ / "background.wav", clips, SOURCE, {}));
    EXPECT_EQ(out.value("color_transfer", ""), "bt709");
    EXPECT_EQ(out.value("color_primaries", ""), "bt709");
    EXPECT_EQ(out.value("color_space", ""), "bt709");
  }
  {
    // A fresh workspace, so nothing left by the HDR composition can be reused for this one.
    TempDir workspace;
    const Json out = testing::video_stream(compose(workspace.path(), sdr, *media_ / "background.wav", clips, SOURCE, {}));
    EXPECT_EQ(out.value("color_transfer", ""), "bt709");
    EXPECT_EQ(out.value("color_primaries", ""), "bt709");
    EXPECT_EQ(out.value("color_space", ""), "bt709");
    // The range is checked only here: colour_arguments passes it on for SDR and leaves it out for
    // HDR.
    EXPECT_EQ(out.value("color_range", ""), "tv");
  }
}

}  // namespace
}  // namespace dubloom::media
