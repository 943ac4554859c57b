// The filter texts of composition: the background mix graph, the version-6 interpolation
// chain, the version-7 per-section graph and the timestamp offsets.
#include "media/editing.hpp"

#include "timeline/errors.hpp"
#include "timing/timing.hpp"

#include <gtest/gtest.h>

namespace dubloom::media {
namespace {

// Each bound and extension is Json, so a literal keeps its kind: 5 stays an integer and 1.0 a
// float. TimeFilter depends on this, since it expects "T-5" beside "1.0*clip".
Json windows(std::initializer_list<std::tuple<Json, Json, Json>> list) {
  Json out = Json::array();
  for (const auto& [start, end, extra] : list) out.push_back({{"start", start}, {"end", end}, {"extra_seconds", extra}});
  return out;
}

// A null pointer leaves the key out, while an empty string is written as one. The frame rate table
// uses both forms, so this must not turn one into the other.
Json stream(const char* average, const char* base = nullptr) {
  Json out = Json::object();
  if (average) out["avg_frame_rate"] = average;
  if (base) out["r_frame_rate"] = base;
  return out;
}

// The graph cut at its semicolons, as the worked examples are written.
std::vector<std::string> pieces(const std::string& graph) {
  std::vector<std::string> out;
  std::string current;
  for (char c : graph) {
    if (c == ';') {
      out.push_back(current);
      current.clear();
    } else {
      current += c;
    }
  }
  // A graph that ends in a semicolon gives no empty last piece. A test that cares about the
  // closing semicolon has to look at the graph itself, as LocalVideoFilter.WorkedExample does.
  if (!current.empty()) out.push_back(current);
  return out;
}

// The graphs as composition builds them: the windows cut into the sections of the plan's
// timing version (the background mix), or of version 7 (the per-section picture).
std::string mix_graph(const Json& windows, double source, const Json& version) {
  // Without windows no version is looked up, so null and an empty array give the same graph
  // whatever the version. The call is qualified because the plain name would find this
  // three-argument helper first and hide the function under test.
  if (!windows.is_array() || windows.empty()) return media::mix_graph(Json::array());
  return media::mix_graph(timing::timing_of_version(version).sections(source, windows));
}
std::string local_video_filter(const Json& stream, double source, const Json& windows, const Json& output) {
  return media::local_video_filter(stream, timing::timing_of_version(7).sections(source, windows), output);
}

void expect_client_error(const std::function<void()>& call, const std::string& message) {
  // A call that returns is recorded as a failure and the test goes on. An exception of another
  // type is not caught here and fails the whole test.
  try {
    call();
    ADD_FAILURE() << "no failure";
  } catch (const ClientError& e) {
    EXPECT_EQ(e.message(), message);
    EXPECT_EQ(e.code(), "INVALID_TIMELINE");
  }
}

TEST(MixGraph, WorkedExample) {
  // The window is 3 s long and gains 1 s, so its section plays 3 s of sound in 4 s: 3/4 gives
  // atempo 0.75. The sections last 5 + 4 + 12 = 21 s. In each of them apad comes before
  // atrim=duration, so a tempo result that falls a little short is still filled to the exact
  // length.
  const auto graph = mix_graph(windows({{5, 8, 1.0}}), 20.0, Json());
  EXPECT_EQ(pieces(graph), (std::vector<std::string>{
      "[0:a:0]asetpts=PTS-STARTPTS,aresample=48000[voice]",
      "[1:a:0]asetpts=PTS-STARTPTS,apad,asplit=3[b0][b1][b2]",
      "[b0]atrim=start=0.0:end=5.0,asetpts=PTS-STARTPTS,atempo=1.000000000000,apad,atrim=duration=5.0[p0]",
      "[b1]atrim=start=5.0:end=8.0,asetpts=PTS-STARTPTS,atempo=0.750000000000,apad,atrim=duration=4.0[p1]",
      "[b2]atrim=start=8.0:end=20.0,asetpts=PTS-STARTPTS,atempo=1.000000000000,apad,atrim=duration=12.0[p2]",
      "[p0][p1][p2]concat=n=3:v=0:a=1,aresample=48000[background]",
      "[voice][background]amix=inputs=2:duration=longest:normalize=0,alimiter=limit=0.95:level=0:latency=1,apad[mixed]"}));
}

TEST(MixGraph, WithoutWindowsTheBackgroundIsOnlyResampled) {
  // With no sections there is nothing to split or concat, so the background goes straight to the
  // mix under the label the long graph also ends in.
  for (const Json& none : {Json(), Json::array()}) {
    EXPECT_EQ(mix_graph(none, 20.0, 4),
              "[0:a:0]asetpts=PTS-STARTPTS,aresample=48000[voice];"
              "[1:a:0]asetpts=PTS-STARTPTS,aresample=48000[background];"
              "[voice][background]amix=inputs=2:duration=longest:normalize=0,"
              "alimiter=limit=0.95:level=0:latency=1,apad[mixed]");
  }
}

TEST(MixGraph, TempoChainsBelowHalfSpeed) {
  // (window length, extension) → the tempo chain of the window's section.
  const std::vector<std::tuple<double, double, std::string>> cases = {
      {1.0, 1.0, "atempo=0.500000000000"},
      {0.4, 1.0, "atempo=0.5,atempo=0.571428571429"},
      {0.2, 1.0, "atempo=0.5,atempo=0.5,atempo=0.666666666667"},
  };
  for (const auto& [length, extra, chain] : cases) {
    // Version 7 accepts any extension; the window starts at 0 and ends before the source end.
    const auto graph = pieces(mix_graph(windows({{0.0, length, extra}}), 10.0, 7));
    // Voice, split, two sections, concat and mix make six pieces. The assertion stops the test
    // before a shorter graph is indexed.
    ASSERT_EQ(graph.size(), 6u) << length;
    EXPECT_EQ(graph[1], "[1:a:0]asetpts=PTS-STARTPTS,apad,asplit=2[b0][b1]");
    EXPECT_NE(graph[2].find("asetpts=PTS-STARTPTS," + chain + ",apad,atrim=duration="), std::string::npos)
        << graph[2];
  }
}

TEST(MixGraph, WindowsAtTheEdgesMakeNoEmptySections) {
  // The cuts fall at 0, 2, 8 and 10, which makes three sections and none of zero length before the
  // first window or after the last. The tempos are 2/2.5 = 0.8 and 2/3 = 0.6667.
  const auto graph = pieces(mix_graph(windows({{0, 2, 0.5}, {8, 10, 1.0}}), 10.0, 4));
  EXPECT_EQ(graph[1], "[1:a:0]asetpts=PTS-STARTPTS,apad,asplit=3[b0][b1][b2]");
  EXPECT_EQ(graph[2],
            "[b0]atrim=start=0.0:end=2.0,asetpts=PTS-STARTPTS,atempo=0.800000000000,apad,atrim=duration=2.5[p0]");
  EXPECT_EQ(graph[4],
            "[b2]atrim=start=8.0:end=10.0,asetpts=PTS-STARTPTS,atempo=0.666666666667,apad,atrim=duration=3.0[p2]");
}

TEST(MixGraph, VersionSevenUsesItsOwnSectionBuilder) {
  // An extension of 2 s is beyond the version-4 builder's cap but a valid version-7 window.
  const Json wide = windows({{5, 8, 2.0}});
  EXPECT_THROW(mix_graph(wide, 20.0, 4), timeline::PlanningError);
  // Piece 3 is the window, after the voice, the split and the section before it. Its tempo is 3 /
  // (3 + 2) = 0.6.
  EXPECT_EQ(pieces(mix_graph(wide, 20.0, 7))[3],
            "[b1]atrim=start=5.0:end=8.0,asetpts=PTS-STARTPTS,atempo=0.600000000000,apad,atrim=duration=5.0[p1]");
}

TEST(LocalVideoFilter, WorkedExample) {
  // Frame counts come from the rounded end of each section on the output, not from its own length,
  // so rounding errors do not add up. At 30000/1001 the ends 5, 9 and 21 s fall on 149.85, 269.73
  // and 629.37, rounded to 150, 270 and 629, which gives 150, 120 and 359 frames. The tpad
  // durations are one, two or three frames of 0.0333667 s.
  const auto graph = local_video_filter(stream("30000/1001"), 20.0, windows({{5, 8, 1.0}}), 21.0);
  // The closing semicolon lets further chains follow the text directly. It is checked here because
  // pieces() drops it.
  EXPECT_EQ(graph.back(), ';');
  EXPECT_EQ(pieces(graph), (std::vector<std::string>{
      "[0:v]setpts=PTS-STARTPTS,split=3[v0][v1][v2]",
      "[v0]trim=start=0.0:end=5.0,setpts=(PTS-STARTPTS)*1.000000000000,fps=30000/1001,tpad=stop_mode=clone:stop_duration=0.06673333,trim=end_frame=150,setpts=N/(30000/1001*TB)[p0]",
      "[v1]trim=start=5.0:end=8.0,setpts=(PTS-STARTPTS)*1.333333333333,tpad=stop_mode=clone:stop_duration=0.10010000,minterpolate=fps=30000/1001:mi_mode=mci:mc_mode=aobmc:me_mode=bilat:scd=fdiff,tpad=stop_mode=clone:stop_duration=0.06673333,trim=end_frame=120,setpts=N/(30000/1001*TB)[p1]",
      "[v2]trim=start=8.0:end=20.0,setpts=(PTS-STARTPTS)*1.000000000000,fps=30000/1001,tpad=stop_mode=clone:stop_duration=0.06673333,trim=end_frame=359,setpts=N/(30000/1001*TB)[p2]",
      "[p0][p1][p2]concat=n=3:v=1:a=0,tpad=stop_mode=clone:stop_duration=0.03336667,trim=duration=21.0[retimed]"}));
}

TEST(LocalVideoFilter, SectionWithoutAFrameIsDroppedAndItsTimeGoesToTheNext) {
  // At 1 frame per second: 0–0.3 ends at frame 0 (dropped), the window 0.3–1.3 (+1.0) ends at
  // 2.3 → frame 2, the rest 1.3–5 ends at 6.0 → frame 6.
  const auto graph = pieces(local_video_filter(stream("1"), 5.0, windows({{0.3, 1.3, 1.0}}), 6.0));
  // The split, two kept sections and the concat make four pieces. The labels count kept sections,
  // so the window, second in time, is v0 and p0.
  ASSERT_EQ(graph.size(), 4u);
  EXPECT_EQ(graph[0], "[0:v]setpts=PTS-STARTPTS,split=2[v0][v1]");
  EXPECT_NE(graph[1].find("[v0]trim=start=0.3:end=1.3,setpts=(PTS-STARTPTS)*2.000000000000,"), std::string::npos);
  EXPECT_NE(graph[1].find("trim=end_frame=2,setpts=N/(1*TB)[p0]"), std::string::npos) << graph[1];
  // The last section runs from frame 2 to frame 6 and so gets four frames, including the time of
  // the dropped section.
  EXPECT_NE(graph[2].find("trim=end_frame=4,"), std::string::npos) << graph[2];
  EXPECT_EQ(graph[3], "[p0][p1]concat=n=2:v=1:a=0,tpad=stop_mode=clone:stop_duration=1.00000000,trim=duration=6.0[retimed]");
}

TEST(LocalVideoFilter, NoFrameAtAll) {
  // At 1 frame per second an end at 0.2 s rounds to frame 0, so the single section is dropped and
  // nothing is left to join. That has to be an error and not a concat of no inputs.
  expect_client_error([] { local_video_filter(stream("1"), 0.2, Json::array(), 0.2); }, "视频短于一帧，无法合成");
}

TEST(FrameRates, ReadingAndLimits) {
  // (avg_frame_rate, r_frame_rate, written rate or "" when refused)
  const std::vector<std::tuple<const char*, const char*, std::string>> cases = {
      {"1", nullptr, "1"},
      {"120", nullptr, "120"},
      {"120/1", nullptr, "120"},
      {"0.5", nullptr, ""},
      {"1/2", nullptr, ""},
      {"144", nullptr, ""},
      {"50/2", nullptr, "25"},
      {"30000/1001", nullptr, "30000/1001"},
      {"29.97", nullptr, "2997/100"},
      {"24/0", "25/1", ""},       // a present average rate is never replaced
      {"0/0", "25/1", ""},
      {"", "25/1", "25"},         // empty: the base rate
      {nullptr, "24000/1001", "24000/1001"},
      {nullptr, nullptr, ""},     // neither: "0"
      {"abc", nullptr, ""},
      {"25/", nullptr, ""},
      {"-25", nullptr, ""},
  };
  for (const auto& [average, base, written] : cases) {
    const auto rate = usable_frame_rate(stream(average, base));
    const std::string label = std::string(average ? average : "(absent)") + " / " + (base ? base : "(absent)");
    if (written.empty()) {
      EXPECT_FALSE(rate) << label;
      // Both users of the rate must refuse the same streams, each with its own message.
      expect_client_error([&] { motion_interpolation(stream(average, base), 10.0); },
                          "原视频帧率无法用于平滑补帧，请重新导出后重试");
      expect_client_error([&] { local_video_filter(stream(average, base), 10.0, Json::array(), 10.0); },
                          "视频帧率无效");
    } else {
      // The rate is dereferenced on the next line, so an empty result has to end the test here.
      ASSERT_TRUE(rate) << label;
      EXPECT_EQ(rate->text(), written) << label;
    }
  }
  // A rate given as a JSON number is refused where text would be read, and there is no base rate
  // to fall back on.
  Json number_rate = {{"avg_frame_rate", 25}};
  EXPECT_FALSE(usable_frame_rate(number_rate));
}

TEST(MotionInterpolation, ChainAndNumberForms) {
  // The last frame is held for three frames before interpolation: 3/25 = 0.12 s here and 3 *
  // 1001/30000 = 0.1001 s below. The text ends in a comma so that another filter can follow it.
  EXPECT_EQ(motion_interpolation(stream("50/2"), 21.0),
            "tpad=stop_mode=clone:stop_duration=0.12000000,minterpolate=fps=25:mi_mode=mci:mc_mode=aobmc:"
            "me_mode=bilat:scd=fdiff,trim=duration=21.0,");
  // The output duration keeps its kind: an integer stays digits.
  EXPECT_EQ(motion_interpolation(stream("30000/1001"), 21),
            "tpad=stop_mode=clone:stop_duration=0.10010000,minterpolate=fps=30000/1001:mi_mode=mci:mc_mode=aobmc:"
            "me_mode=bilat:scd=fdiff,trim=duration=21,");
}

TEST(TimeFilter, OffsetsOfEachWindow) {
  // Each window adds a ramp that rises from 0 to its extension while the window plays and then
  // stays there. At T = 6.5 the shift is 1.0 * 0.5 = 0.5 s, and at T = 13.25 it is 1.0 + 0.5 * 0.5
  // = 1.25 s. Dividing by TB turns seconds into timestamp units.
  EXPECT_EQ(time_filter(windows({{5, 8, 1.0}, {12.5, 14.0, 0.5}})),
            "setpts=PTS-STARTPTS,setpts='PTS+(1.0*clip((T-5)/3,0,1)+0.5*clip((T-12.5)/1.5,0,1))/TB',");
  // Without windows the text is empty, with no stray comma, so it can be put in front of other
  // filters unchanged.
  EXPECT_EQ(time_filter(Json::array()), "");
}

}  // namespace
}  // namespace dubloom::media
