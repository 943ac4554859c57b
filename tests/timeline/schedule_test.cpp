// The grouped speech scheduler.
#include "timeline/timeline.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace dubloom::timeline {
namespace {

// Planned values of one record, filled in by position. Five of the six members are doubles, so
// reordering them would still compile and would silently change what each row of numbers means.
struct Expected {
  double start, end, speed, deadline, gap_before;
  int group;
};

// Checks planned records against expected ones, in order. When the sizes differ, ASSERT_EQ leaves
// only this helper, which keeps planned[i] in range; the calling test carries on.
void expect_planned(const Json& planned, const std::vector<Expected>& expected) {
  ASSERT_EQ(planned.size(), expected.size()) << dump(planned);
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const Json& p = planned[i];
    const Expected& e = expected[i];
    EXPECT_EQ(shortest(p["start"].get<double>()), shortest(e.start)) << i;
    EXPECT_EQ(shortest(p["end"].get<double>()), shortest(e.end)) << i;
    EXPECT_EQ(shortest(p["speed"].get<double>()), shortest(e.speed)) << i;
    EXPECT_EQ(shortest(p["deadline"].get<double>()), shortest(e.deadline)) << i;
    EXPECT_EQ(shortest(p["gap_before"].get<double>()), shortest(e.gap_before)) << i;
    EXPECT_EQ(p["timing_group"], e.group) << i;
  }
}

// The failure of a call, which must be a PlanningError.
PlanningError failure(const Json& segments, const Json& total, double limit = MAX_SPEED) {
  try {
    schedule(segments, total, limit);
  } catch (const PlanningError& e) {
    return e;
  }
  // Reached only when nothing was thrown. ADD_FAILURE marks the test as failed without returning,
  // so an error with an empty code is handed back for the caller's checks.
  ADD_FAILURE() << "no PlanningError for " << dump(segments);
  return PlanningError("", Json::array());
}

Json ids(const Json& records) {
  Json out = Json::array();
  for (const auto& r : records) out.push_back(r["id"]);
  return out;
}

// Runs four timelines and compares each planned field. Where enough free time follows, the
// deadline is the end of the group's last slot plus 1.5 s, as in 4 + 1.5 = 5.5; the next group's
// start can cut it short, as 2.5 does in the first row.
TEST(Schedule, WorkedExamples) {
  struct Case {
    const char* name;
    const char* segments;
    double total;
    std::vector<Expected> planned;
  };
  const Case cases[] = {
      {"separate groups",
       R"([{"id": 1, "start": 0, "end": 2, "actual_duration": 2.0},
           {"id": 2, "start": 2.5, "end": 4, "actual_duration": 1.0}])",
       10,
       {{0.0, 1.9000000000000001, 1.0526315789473684, 2.5, 0.0, 0}, {2.5, 3.5, 1.0, 5.5, 0.0, 1}}},
      {"own fast merges and keeps the pause",
       R"([{"id": 1, "start": 0, "end": 1, "actual_duration": 1.5},
           {"id": 2, "start": 1.2, "end": 3, "actual_duration": 1.0}])",
       10,
       {{0.0, 1.5, 1.0, 4.5, 0.0, 0}, {1.7, 2.7, 1.0, 4.5, 0.19999999999999996, 0}}},
      {"budget lends 0.3 s of a short tail gap; strict choice test",
       R"([{"id": 1, "start": 0, "end": 1, "actual_duration": 1.6, "duration_budget_seconds": 1.0},
           {"id": 2, "start": 1.5, "end": 2.5, "actual_duration": 1.2, "duration_budget_seconds": 1.0}])",
       3,
       {{0.0, 1.309090909090909, 1.2222222222222223, 2.8, 0.0, 0},
        {1.7181818181818183, 2.7, 1.2222222222222223, 2.8, 0.40909090909090906, 0}}},
      {"two-level mode places the lines of one task back to back",
       R"([{"id": "a", "start": 0, "end": 1, "actual_duration": 0.8, "audio_task_id": "t1",
            "audio_task_start": 0, "audio_task_end": 2.2, "dub_group": 1},
           {"id": "b", "start": 1.2, "end": 2.2, "actual_duration": 0.9, "audio_task_id": "t1",
            "audio_task_start": 0, "audio_task_end": 2.2, "dub_group": 1},
           {"id": "c", "start": 3, "end": 4, "actual_duration": 1.5, "audio_task_id": "t2",
            "audio_task_start": 3, "audio_task_end": 4, "dub_group": 2}])",
       6,
       {{0.0, 0.8, 1.0, 3.0, 0.0, 0}, {0.8, 1.7000000000000002, 1.0, 3.0, 0.0, 0}, {3.0, 4.5, 1.0, 5.5, 0.0, 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Json segments = parse(c.segments);
    const Json before = segments;
    const Json planned = schedule(segments, c.total);
    EXPECT_EQ(segments, before);
    expect_planned(planned, c.planned);
  }
}

// The third worked example again, without ids, which the scheduler does not ask for. The tolerance
// of 5e-5 is half a unit in the fourth decimal place.
TEST(Schedule, StatedValuesRoundAsDocumented) {
  const Json planned = schedule(parse(R"([{"start": 0, "end": 1, "actual_duration": 1.6, "duration_budget_seconds": 1},
      {"start": 1.5, "end": 2.5, "actual_duration": 1.2, "duration_budget_seconds": 1}])"), 3);
  EXPECT_NEAR(planned[0]["speed"].get<double>(), 1.2222, 5e-5);
  EXPECT_NEAR(planned[1]["gap_before"].get<double>(), 0.4091, 5e-5);
}

TEST(Schedule, OutputRecordsAreCopiesWithPlannedFieldsAppended) {
  const Json planned = schedule(parse(R"([{"speed": 9, "id": 1, "start": 0, "end": 2, "actual_duration": 1.0,
      "extra": {"kept": [1, 2]}}])"), 10);
  EXPECT_EQ(dump(planned), R"([{"speed":1.0,"id":1,"start":0.0,"end":1.0,"actual_duration":1.0,)"
                           R"("extra":{"kept":[1,2]},"timing_group":0,"deadline":3.5,"gap_before":0.0}])");
  EXPECT_EQ(schedule(Json::array(), 5), Json::array());
}

// Both lines land in one group: 2.0 + 1.0 s of clips in 2.0 - 0.1 = 1.9 s takes a speed of 1.5789.
// That is over the default limit, and the error hands back both records whole.
TEST(Schedule, SpeechTooLongNamesTheGroup) {
  const Json segments = parse(R"([{"id": 1, "start": 0, "end": 1, "actual_duration": 2.0},
      {"id": 2, "start": 1.1, "end": 2, "actual_duration": 1.0}])");
  const PlanningError e = failure(segments, 2.0);
  EXPECT_EQ(e.code(), "SPEECH_TOO_LONG");
  EXPECT_EQ(e.segments(), segments);
  // The same group fits under a higher limit: speed 3.0 ÷ 1.9.
  EXPECT_EQ(schedule(segments, 2.0, 1.6)[0]["speed"].get<double>(), 1.5789473684210527);
}

// Each first line is too long for its 1 s slot, so the neighbour decides whether it may merge. In
// the first text the pause is 2.5 - 1 = 1.5 s, the boundary itself; in the third, a record without
// a speaker is not taken for speaker 1.
TEST(Schedule, BoundariesAndGroupSize) {
  // Own fast, but the next line starts 1.5 s later or is another speaker's: never merged.
  for (const char* text : {R"([{"start": 0, "end": 1, "actual_duration": 1.5}, {"start": 2.5, "end": 3, "actual_duration": 0.4}])",
                           R"([{"start": 0, "end": 1, "actual_duration": 1.5, "speaker_id": 1},
                               {"start": 1.2, "end": 3, "actual_duration": 0.4, "speaker_id": 2}])",
                           R"([{"start": 0, "end": 1, "actual_duration": 1.5, "speaker_id": 1},
                               {"start": 1.2, "end": 3, "actual_duration": 0.4}])"}) {
    const Json planned = schedule(parse(text), 10);
    EXPECT_EQ(planned[0]["timing_group"], 0) << text;
    EXPECT_EQ(planned[1]["timing_group"], 1) << text;
  }
  // A speaker given as 1 and as 1.0 is one speaker.
  const Json same = schedule(parse(R"([{"start": 0, "end": 1, "actual_duration": 1.5, "speaker_id": 1},
      {"start": 1.2, "end": 3, "actual_duration": 0.4, "speaker_id": 1.0}])"), 10);
  EXPECT_EQ(same[1]["timing_group"], 0);

  // Six pressured lines, each needing its neighbours: the first group holds five.
  Json six = Json::array();
  // Each clip needs 1.2 s but the starts are only 1.0 s apart. The limit of 10.0 below keeps speed
  // from causing a refusal, so the test is about group size alone.
  for (int i = 0; i < 6; ++i) six.push_back({{"id", i}, {"start", i * 1.0}, {"end", i * 1.0 + 0.9}, {"actual_duration", 1.2}});
  const Json planned = schedule(six, 20, 10.0);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(planned[i]["timing_group"], 0) << i;
  EXPECT_EQ(planned[5]["timing_group"], 1);
}

TEST(Schedule, ExplicitGroupsFollowDubGroup) {
  const Json planned = schedule(parse(R"([{"start": 0, "end": 1, "actual_duration": 0.5, "dub_group": "x", "speaker_id": 1},
      {"start": 5, "end": 6, "actual_duration": 0.5, "dub_group": "x", "speaker_id": 2},
      {"start": 7, "end": 8, "actual_duration": 0.5, "dub_group": "y"}])"), 10);
  EXPECT_EQ(planned[0]["timing_group"], 0);
  EXPECT_EQ(planned[1]["timing_group"], 0);  // speakers and pauses are not considered
  EXPECT_EQ(planned[2]["timing_group"], 1);
  // The gap comes from the source slots, 5 - 1 = 4.0; measured from the end of the 0.5 s clip it
  // would be 4.5.
  EXPECT_EQ(planned[1]["gap_before"].get<double>(), 4.0);
}

// One bad record, or a bad total, is reported with the complete input, not just the record at
// fault. A missing end is an invalid timeline here, whereas a missing two-level task field raises
// MissingField. The empty array with a text total shows that the total is checked even when there
// is nothing to plan.
TEST(Schedule, InvalidTimelinesNameEveryRecord) {
  const double inf = std::numeric_limits<double>::infinity();
  Json infinite = parse(R"([{"id": 1, "start": 0, "end": 1, "actual_duration": 1}])");
  infinite[0]["actual_duration"] = inf;
  struct Case {
    const char* name;
    Json segments;
    // Json and not double, so that a boolean and a string can be passed as the total.
    Json total;
  };
  const Case cases[] = {
      {"start below the previous", parse(R"([{"id": 1, "start": 2, "end": 3, "actual_duration": 1},
          {"id": 2, "start": 1, "end": 4, "actual_duration": 1}])"), 10},
      {"end past total + 0.001", parse(R"([{"id": 1, "start": 0, "end": 10.002, "actual_duration": 1}])"), 10},
      {"zero clip", parse(R"([{"id": 1, "start": 0, "end": 1, "actual_duration": 0}])"), 10},
      {"missing end", parse(R"([{"id": 1, "start": 0, "actual_duration": 1}])"), 10},
      {"boolean start", parse(R"([{"id": 1, "start": false, "end": 1, "actual_duration": 1}])"), 10},
      {"text clip", parse(R"([{"id": 1, "start": 0, "end": 1, "actual_duration": "1"}])"), 10},
      {"infinite clip", infinite, 10},
      {"start equals end", parse(R"([{"id": 1, "start": 1, "end": 1, "actual_duration": 1}])"), 10},
      {"zero total", parse(R"([{"id": 1, "start": 0, "end": 1, "actual_duration": 1}])"), 0},
      {"infinite total", parse(R"([{"id": 1, "start": 0, "end": 1, "actual_duration": 1}])"), inf},
      {"boolean total", parse(R"([{"id": 1, "start": 0, "end": 1, "actual_duration": 1}])"), true},
      {"text total", Json::array(), "10"},
      {"two-level parent with a text window", parse(R"([{"id": 1, "start": 0, "end": 1, "actual_duration": 1,
          "audio_task_id": 1, "audio_task_start": "0", "audio_task_end": 1, "dub_group": 1},
          {"id": 2, "start": 2, "end": 3, "actual_duration": 1, "audio_task_id": 2, "audio_task_start": 2,
          "audio_task_end": 3, "dub_group": 2}])"), 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const PlanningError e = failure(c.segments, c.total);
    EXPECT_EQ(e.code(), "INVALID_TIMELINE");
    EXPECT_EQ(e.segments(), c.segments);
  }
  // Equal starts and an end within 0.001 of total are accepted.
  EXPECT_NO_THROW(schedule(parse(R"([{"start": 0, "end": 1, "actual_duration": 0.5},
      {"start": 0, "end": 10.0005, "actual_duration": 0.5}])"), 10));
  // An object in place of the array raises InvalidValue, not a PlanningError with a code.
  EXPECT_THROW(schedule(parse(R"({"start": 0})"), 10), InvalidValue);
}

TEST(Schedule, TwoLevelFailuresNameEveryLineOfTheTask) {
  // Task t1 appears twice, not adjacent; its second run is too long, so both runs are named.
  const Json segments = parse(R"([
      {"id": 1, "start": 0, "end": 1, "actual_duration": 0.5, "audio_task_id": "t1", "audio_task_start": 0, "audio_task_end": 1, "dub_group": 1},
      {"id": 2, "start": 2, "end": 3, "actual_duration": 0.5, "audio_task_id": "t2", "audio_task_start": 2, "audio_task_end": 3, "dub_group": 2},
      {"id": 3, "start": 4, "end": 5, "actual_duration": 3.0, "audio_task_id": "t1", "audio_task_start": 4, "audio_task_end": 5, "dub_group": 3},
      {"id": 4, "start": 5, "end": 5.5, "actual_duration": 1.0, "audio_task_id": "t1", "audio_task_start": 4, "audio_task_end": 5, "dub_group": 3}])");
  const PlanningError e = failure(segments, 5.5);
  EXPECT_EQ(e.code(), "SPEECH_TOO_LONG");
  EXPECT_EQ(ids(e.segments()), parse("[1, 3, 4]"));
}

TEST(Schedule, TwoLevelFirstMemberNeedsItsTaskFields) {
  for (const char* field : {"audio_task_start", "audio_task_end", "dub_group"}) {
    // Parsed afresh in each round, so that exactly one field is missing at a time.
    Json segments = parse(R"([{"id": 1, "start": 0, "end": 1, "actual_duration": 0.5, "audio_task_id": 1,
        "audio_task_start": 0, "audio_task_end": 1, "dub_group": 1}])");
    segments[0].erase(field);
    // EXPECT_THROW would check only the type; the catch is needed to see which field the error
    // names.
    try {
      schedule(segments, 10);
      ADD_FAILURE() << field;
    } catch (const MissingField& e) {
      EXPECT_EQ(e.field(), field);
    }
  }
  // Later members are not asked for them.
  EXPECT_NO_THROW(schedule(parse(R"([{"id": 1, "start": 0, "end": 1, "actual_duration": 0.5, "audio_task_id": 1,
      "audio_task_start": 0, "audio_task_end": 2, "dub_group": 1},
      {"id": 2, "start": 1, "end": 2, "actual_duration": 0.5, "audio_task_id": 1}])"), 10));
}

}  // namespace
}  // namespace dubloom::timeline
