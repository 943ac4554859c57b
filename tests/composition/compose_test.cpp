// Real compositions of a 40 s picture with six dubbed clips, one per kind of plan: local
// (no manifest), version 4, 6 and 7 with a picture extension. The results are read back from
// the files: the video's length, where each clip begins in the mix, the background's level
// where nobody speaks, and the burned-in subtitles.
#include "composition/composition.hpp"
#include "media/editing.hpp"

#include "media/composition_support.hpp"
#include "duration_timeline/duration_timeline.hpp"
#include "relaxed_timeline/relaxed_timeline.hpp"
#include "timeline/timeline.hpp"
#include "timing/verification.hpp"

#include <gtest/gtest.h>

namespace dubloom::media {
namespace {

namespace fs = std::filesystem;
using composition::compose;
using composition::FONT_FILE;
using testing::TempDir;

constexpr double SOURCE = 40.0;
constexpr double VOICE_FREQUENCY = 1000;

// Six units; the third clip is too long for its slot at every speed limit, and the fourth,
// of another speaker, follows it closely, so every planner extends the picture there.
const double STARTS[] = {2, 8, 14, 16.1, 26, 32};
const double ENDS[] = {4, 10, 16, 18, 28, 34};
const double LENGTHS[] = {1.5, 1.8, 3.0, 1.6, 1.7, 1.9};
const int SPEAKERS[] = {1, 1, 1, 2, 1, 1};

class Composition : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    media_ = new TempDir;
    testing::ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=320x180:rate=10:duration=40", "-c:v", "libx264",
                     "-pix_fmt", "yuv420p", (*media_ / "silent.mp4").string()});
    testing::ffmpeg({"-f", "lavfi", "-i", "sine=frequency=100:duration=40", "-ac", "1", "-ar", "32000",
                     (*media_ / "background.wav").string()});
    int rate = 0;
    const auto background = testing::first_channel(*media_ / "background.wav", rate);
    background_level_ = testing::rms(background, rate, 0.3, 39.7);
    for (int i = 0; i < 6; ++i) testing::tone(*media_ / ("clip-" + std::to_string(i) + ".wav"), LENGTHS[i], VOICE_FREQUENCY);
  }
  static void TearDownTestSuite() {
    delete media_;
    media_ = nullptr;
  }

  // The speech step's segments with the downloaded clips.
  static Json clips() {
    Json out = Json::array();
    for (int i = 0; i < 6; ++i) {
      const std::string n = std::to_string(i + 1);
      Json match = {{"start", STARTS[i]}, {"end", ENDS[i]}, {"target_seconds", ENDS[i] - STARTS[i]}};
      out.push_back({{"id", i + 1}, {"text", "line " + n}, {"start", STARTS[i]}, {"end", ENDS[i]},
                     {"speaker_id", SPEAKERS[i]},
                     {"translated_text", "第" + n + "句配音字幕"}, {"source_text", "line number " + n},
                     {"duration_match", match}, {"audio_key", "speech/" + n + ".wav"},
                     {"input_digest", "digest-" + n},
                     {"path", (*media_ / ("clip-" + std::to_string(i) + ".wav")).string()}});
    }
    return out;
  }
  static Json measured() {
    Json out = clips();
    for (int i = 0; i < 6; ++i) out[i]["actual_duration"] = LENGTHS[i];
    return out;
  }
  static Json manifest_of(const Json& plan, int version) {
    return {{"timing_version", version},
            {"planned_segments", plan.contains("planned_segments") ? plan["planned_segments"] : plan["segments"]},
            {"retiming", plan["retiming"]},
            {"output_duration", plan["output_duration"]}};
  }

  // Composes and checks the result against the plan the client verified.
  void compose_and_check(const std::optional<Json>& manifest, bool expect_windows) {
    const Json plan = manifest ? timing::verified_plan(measured(), SOURCE, *manifest)
                               : timing::video_plan(measured(), SOURCE);
    EXPECT_EQ(plan["retiming"].size() > 0, expect_windows) << dump(plan["retiming"]);
    std::vector<int> progress;
    const fs::path result = compose(workspace_.path(), *media_ / "silent.mp4", *media_ / "background.wav", clips(),
                                    SOURCE, [&](int p) { progress.push_back(p); }, std::nullopt, manifest);
    EXPECT_EQ(result, workspace_ / "final.mp4");
    ASSERT_TRUE(fs::is_regular_file(result));
    EXPECT_FALSE(fs::exists(workspace_ / "composing-final.mp4"));
    ASSERT_FALSE(progress.empty());
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
    EXPECT_LE(progress.back(), 99);

    const double output = plan["output_duration"].get<double>();
    EXPECT_NEAR(testing::probed_duration(result), output, 0.12);

    int rate = 0;
    const auto mix = testing::first_channel(workspace_ / "mixed.wav", rate);
    EXPECT_EQ(rate, 48000);
    EXPECT_NEAR(static_cast<double>(mix.size()) / rate, output, 0.001);
    for (std::size_t i = 0; i < 6; ++i) {
      const double start = plan["segments"][i]["start"].get<double>();
      // Searched from just after the previous clip's planned end.
      const double from = i == 0 ? start - 0.3 : std::max(start - 0.3, plan["segments"][i - 1]["end"].get<double>() + 0.015);
      EXPECT_NEAR(testing::onset(mix, rate, from, start + 0.5, VOICE_FREQUENCY), start, 0.02) << "clip " << i;
    }
    // Before the first clip and between the last two, the background plays at its own level.
    const double expected = background_level_;
    EXPECT_NEAR(testing::rms(mix, rate, 0.3, 1.7), expected, expected * 0.06);
    const double quiet_from = plan["segments"][4]["end"].get<double>() + 0.2;
    const double quiet_to = plan["segments"][5]["start"].get<double>() - 0.2;
    EXPECT_NEAR(testing::rms(mix, rate, quiet_from, quiet_to), expected, expected * 0.06);

    // Subtitle outlines (near-black) in the bottom centre while a line is due, none before.
    const double due = plan["segments"][3]["start"].get<double>() + 0.5;
    EXPECT_GT(dark_pixels(result, due), 10) << due;
    EXPECT_EQ(dark_pixels(result, 0.5), 0);
    EXPECT_NE(testing::read_file(workspace_ / "subtitles.srt").find("第4句配音字幕\nline number 4"), std::string::npos);
  }

  // Near-black pixels in the bottom quarter, middle half, of the frame at a time.
  int dark_pixels(const fs::path& video, double at) {
    platform::ProcessSpec spec;
    spec.argv = {testing::real_tool("ffmpeg"), "-v", "error", "-ss", std::to_string(at), "-i", video.string(),
                 "-frames:v", "1", "-vf", "crop=iw/2:ih/4:iw/4:ih*3/4", "-f", "rawvideo", "-pix_fmt", "rgb24", "-"};
    const auto done = platform::run_captured(spec, std::chrono::minutes(1));
    EXPECT_EQ(done.status, 0) << done.err;
    int dark = 0;
    for (std::size_t i = 0; i + 2 < done.out.size(); i += 3) {
      const auto* p = reinterpret_cast<const unsigned char*>(done.out.data() + i);
      if (p[0] < 60 && p[1] < 60 && p[2] < 60) ++dark;
    }
    return dark;
  }

  static TempDir* media_;
  static double background_level_;
  TempDir workspace_;
};

TempDir* Composition::media_ = nullptr;
double Composition::background_level_ = 0;

TEST_F(Composition, LocalPlanWithoutManifest) {
  // The font's copy of an earlier run, cut short by a crash, is replaced.
  const fs::path font = workspace_ / "fonts" / FONT_FILE;
  const fs::path shipped = testing::source_dir() / "assets" / "fonts" / FONT_FILE;
  fs::create_directories(font.parent_path());
  testing::write_file(font, testing::read_file(shipped).substr(0, 4096));
  compose_and_check(std::nullopt, true);
  EXPECT_EQ(fs::file_size(font), fs::file_size(shipped));
  EXPECT_FALSE(fs::exists(workspace_ / "fonts" / (std::string(FONT_FILE) + ".part")));
}

// Links planted at every intermediate name of the composition lead nowhere: each is replaced
// and what it points to keeps its content.
TEST_F(Composition, PlantedLinksAreNotWrittenThrough) {
  TempDir outside;
  std::vector<std::string> names = {"voice.wav", "voice-normalized.wav", "mixed.wav", "subtitles.srt",
                                    "subtitles.ass", "composing-final.mp4", "final.mp4",
                                    "fonts/" + std::string(FONT_FILE) + ".part"};
  for (int i = 0; i < 6; ++i) names.push_back("fit-" + std::to_string(i) + ".wav");
  fs::create_directories(workspace_ / "fonts");
  for (std::size_t i = 0; i < names.size(); ++i) {
    testing::write_file(outside / std::to_string(i), "precious");
    fs::create_symlink(outside / std::to_string(i), workspace_ / names[i]);
  }
  compose_and_check(std::nullopt, true);
  for (std::size_t i = 0; i < names.size(); ++i)
    EXPECT_EQ(testing::read_file(outside / std::to_string(i)), "precious") << names[i];
}

TEST_F(Composition, VersionFourWithAWindow) {
  compose_and_check(manifest_of(timeline::local_video_plan(measured(), SOURCE), 4), true);
}

TEST_F(Composition, VersionSixWithAWindow) {
  compose_and_check(manifest_of(duration_timeline::matched_plan(measured(), SOURCE), 6), true);
}

TEST_F(Composition, VersionSevenWithAWindow) {
  compose_and_check(relaxed_timeline::plan(measured(), SOURCE), true);
}

}  // namespace
}  // namespace dubloom::media
