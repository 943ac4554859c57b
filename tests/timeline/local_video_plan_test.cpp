// The version-4 plan with local picture extensions.
#include "timeline/timeline.hpp"

#include <gtest/gtest.h>

namespace dubloom::timeline {
namespace {

// A [10, 12] of speaker 1 with the given clip, B [12.1, 14] of speaker 2 with clip 1.9; with
// `offset` the pair is repeated 10 s later as C and D.
Json pair(double clip, double offset = 0.0) {
  // A has a 2.0 s slot and B begins 0.1 s after it, so a long clip puts pressure on A, while B's
  // 1.9 s clip just fills its own slot. The different speakers keep the two out of one group.
  Json out = Json::array();
  out.push_back({{"id", "A"}, {"start", 10.0}, {"end", 12.0}, {"actual_duration", clip}, {"speaker_id", 1}});
  out.push_back({{"id", "B"}, {"start", 12.1}, {"end", 14.0}, {"actual_duration", 1.9}, {"speaker_id", 2}});
  if (offset > 0) {
    out.push_back({{"id", "C"}, {"start", 10.0 + offset}, {"end", 12.0 + offset}, {"actual_duration", clip}, {"speaker_id", 1}});
    out.push_back({{"id", "D"}, {"start", 12.1 + offset}, {"end", 14.0 + offset}, {"actual_duration", 1.9}, {"speaker_id", 2}});
  }
  return out;
}

PlanningError failure(const Json& segments, double total) {
  try {
    local_video_plan(segments, total);
  } catch (const PlanningError& e) {
    return e;
  }
  // Not fatal: the blank error lets the caller go on, and its check of the code then fails as
  // well.
  ADD_FAILURE() << "no PlanningError";
  return PlanningError("", Json::array());
}

Json ids(const Json& records) {
  Json out = Json::array();
  for (const auto& r : records) out.push_back(r["id"]);
  return out;
}

TEST(LocalVideoPlan, SmallestExtensionThatFits) {
  struct Case {
    double clip;
    double extra;
    double a_end, a_speed, b_start, b_end, output;
  };
  // With 0.5 s added, A may end at 12.5, 0.1 s before B's new start, so its speed is 3.0 / 2.5 =
  // 1.2. For a 3.6 s clip that would be 1.44; 0.572 gives 3.6 / 2.572 = 1.3997, whereas 0.571
  // would give just over 1.4. B and the output length move by the whole extension: 12.1 + 0.5 =
  // 12.6 and 100 + 0.5 = 100.5.
  const Case cases[] = {
      {3.0, 0.5, 12.5, 1.2000000000000002, 12.6, 14.4, 100.5},  // 0.5 already fits: no bisection
      {3.6, 0.572, 12.572, 1.399688958009332, 12.671999999999999, 14.472, 100.572},  // bisected, rounded up
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.clip);
    const Json input = pair(c.clip);
    const Json before = input;
    const Json plan = local_video_plan(input, 100);
    EXPECT_EQ(input, before);
    EXPECT_EQ(dump(plan["retiming"]), dump(Json::array({{{"start", 10.0}, {"end", 12.0}, {"extra_seconds", c.extra}}})));
    EXPECT_EQ(shortest(plan["output_duration"].get<double>()), shortest(c.output));
    EXPECT_EQ(plan["timing_version"], 4);
    const Json& a = plan["segments"][0];
    const Json& b = plan["segments"][1];
    EXPECT_EQ(shortest(a["start"].get<double>()), shortest(10.0));
    EXPECT_EQ(shortest(a["end"].get<double>()), shortest(c.a_end));
    EXPECT_EQ(shortest(a["speed"].get<double>()), shortest(c.a_speed));
    EXPECT_EQ(shortest(b["start"].get<double>()), shortest(c.b_start));
    EXPECT_EQ(shortest(b["end"].get<double>()), shortest(c.b_end));
  }
  EXPECT_NEAR(local_video_plan(pair(3.6), 100)["segments"][0]["speed"].get<double>(), 1.3997, 5e-5);
}

// Compares the dumped text, so key order and number form count: start 1 becomes 1.0, id stays 1,
// the extra note is kept and the planned fields follow it. A clip that fits yields no window and
// leaves the length at 10.
TEST(LocalVideoPlan, PlanKeyOrderAndFitsWithoutWindows) {
  const Json input = parse(R"([{"id": 1, "start": 1, "end": 3, "actual_duration": 1.0, "note": "kept"}])");
  EXPECT_EQ(dump(local_video_plan(input, 10)),
            R"({"segments":[{"id":1,"start":1.0,"end":2.0,"actual_duration":1.0,"note":"kept","speed":1.0,)"
            R"("timing_group":0,"deadline":4.5,"gap_before":0.0}],"retiming":[],"output_duration":10.0,"timing_version":4})");
}

// In the first case 4.5 s of speech in 2.0 + 1.0 s still needs a speed of 1.5. In the second, two
// windows of 0.572 s make 1.144 s, which is over the cap; the first one is granted, so only C is
// named.
TEST(LocalVideoPlan, Refusals) {
  const PlanningError too_long = failure(pair(4.5), 100);  // not even 1.0 s is enough
  EXPECT_EQ(too_long.code(), "SPEECH_TOO_LONG");
  EXPECT_EQ(ids(too_long.segments()), parse(R"(["A"])"));

  const PlanningError capped = failure(pair(3.6, 10), 50);  // cap 1.0: the second 0.572 is refused
  EXPECT_EQ(capped.code(), "SPEECH_TOO_LONG");
  EXPECT_EQ(ids(capped.segments()), parse(R"(["C"])"));

  const PlanningError invalid = failure(parse(R"([{"id": 1, "start": 0, "end": 1, "actual_duration": 0}])"), 100);
  EXPECT_EQ(invalid.code(), "INVALID_TIMELINE");
  EXPECT_EQ(invalid.segments().size(), 1u);
}

TEST(LocalVideoPlan, TwoWindowsUnderALargerCap) {
  const Json plan = local_video_plan(pair(3.6, 10), 200);
  // Windows are given in source time: the second starts at 20.0 although C itself is planned at
  // 20.572. The output grows by both, 200 + 2 * 0.572 = 201.144.
  EXPECT_EQ(dump(plan["retiming"]), R"([{"start":10.0,"end":12.0,"extra_seconds":0.572},)"
                                    R"({"start":20.0,"end":22.0,"extra_seconds":0.572}])");
  EXPECT_EQ(shortest(plan["output_duration"].get<double>()), shortest(201.144));
  // C is moved by the first window and stretched by its own.
  EXPECT_EQ(shortest(plan["segments"][2]["start"].get<double>()), shortest(20.572));
}

TEST(LocalVideoPlan, TwoLevelWindowSpansTheTask) {
  const Json input = parse(R"([
      {"id": 1, "start": 10, "end": 11, "actual_duration": 1.8, "audio_task_id": "t", "audio_task_start": 9.5, "audio_task_end": 12, "dub_group": 1},
      {"id": 2, "start": 11, "end": 12, "actual_duration": 1.8, "audio_task_id": "t", "audio_task_start": 9.5, "audio_task_end": 12, "dub_group": 1},
      {"id": 3, "start": 12.1, "end": 14, "actual_duration": 1.0, "audio_task_id": "u", "audio_task_start": 12.1, "audio_task_end": 14, "dub_group": 2}])");
  const Json plan = local_video_plan(input, 100);
  ASSERT_EQ(plan["retiming"].size(), 1u);
  EXPECT_EQ(shortest(plan["retiming"][0]["start"].get<double>()), shortest(9.5));
  EXPECT_EQ(shortest(plan["retiming"][0]["end"].get<double>()), shortest(12.0));
  // The planned records carry the retimed task window.
  EXPECT_EQ(plan["segments"][2]["audio_task_start"].get<double>(),
            12.1 + plan["retiming"][0]["extra_seconds"].get<double>());
}

}  // namespace
}  // namespace dubloom::timeline
