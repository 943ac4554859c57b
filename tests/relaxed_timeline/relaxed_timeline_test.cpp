// The version-7 planner: worked examples with their exact doubles, clipping and clamping,
// refused input, the section list and the subtitle pages.
#include "relaxed_timeline/relaxed_timeline.hpp"
#include "timeline/timeline.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace dubloom::relaxed_timeline {
namespace {

using timeline::InvalidValue;
using timeline::MissingField;

// JSON text has no spelling for NaN or infinity, so the tests put these doubles straight into Json
// values.
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double INF = std::numeric_limits<double>::infinity();

// The id is a Json value so that 1, 1.0 and "1" reach the planner with their kinds intact. The key
// order used here reappears in the order PlannedRecordShape expects.
Json unit(Json id, double start, double end, double clip) {
  return {{"id", std::move(id)}, {"start", start}, {"end", end}, {"actual_duration", clip}};
}

// The unit described, followed by a second unit [20, 22] with a 1.0 s clip.
Json with_follower(const Json& first) { return Json::array({first, unit(2, 20, 22, 1.0)}); }

// Returns the message for an exact comparison. If nothing is thrown, the failure is recorded here
// and the empty string then fails the caller's comparison too.
std::string invalid_value(const std::function<void()>& call) {
  try {
    call();
  } catch (const InvalidValue& e) {
    return e.what();
  }
  ADD_FAILURE() << "no InvalidValue";
  return "";
}

// Keys come back in the record's own order, so comparing the result checks order as well as
// presence.
std::vector<std::string> keys(const Json& record) {
  std::vector<std::string> out;
  for (auto it = record.begin(); it != record.end(); ++it) out.push_back(it.key());
  return out;
}

// ---- plan ----

TEST(RelaxedTimeline, WorkedExamples) {
  // Each case describes the first unit's input and its planned result; follower_start shows how
  // far an extension pushes the unit after it.
  struct Case {
    const char* name;
    double start, end, clip;
    double speed, played_end, deadline;
    Json retiming;
    double output_duration;
    double follower_start;
    int preview_sections;
  };
  // A 2 s window less the 0.08 s guard leaves 1.92 s. A 1.5 s clip fits, and a 2.1 s clip needs
  // 2.1 ÷ 1.92 = 1.09375. A 2.5 s clip would need more than the 1.15 limit, so it plays for 2.5 ÷
  // 1.15 = 2.1739 s, and with the guard it lacks 0.2539 s. That is about 13% of its window; the
  // last case lacks 0.8191 s of a 1 s window, which is above a quarter and counts as a preview
  // section.
  const Case cases[] = {
      {"fits at speed 1.0", 10, 12, 1.5, 1.0, 11.5, 12.0, Json::array(), 100.0, 20.0, 0},
      {"sped up to end 0.08 s before its window end", 10, 12, 2.1, 1.09375, 11.92, 12.0, Json::array(), 100.0,
       20.0, 0},
      {"extended by what is missing at 1.15", 10, 12, 2.5, 1.15, 12.173913043478262, 12.253913043478262,
       Json::parse(R"([{"start": 10.0, "end": 12.0, "extra_seconds": 0.25391304347826127}])"),
       100.25391304347826, 20.25391304347826, 0},
      {"extension above a quarter of the window", 10, 11, 2.0, 1.15, 11.73913043478261, 11.81913043478261,
       Json::parse(R"([{"start": 10.0, "end": 11.0, "extra_seconds": 0.8191304347826089}])"),
       100.81913043478261, 20.819130434782608, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Json units = with_follower(unit(1, c.start, c.end, c.clip));
    const Json out = plan(units, 100.0);
    const Json& first = out["planned_segments"][0];
    const Json& second = out["planned_segments"][1];
    // Doubles are compared for exact equality from here on. Reordering the planner's arithmetic,
    // even in a mathematically equal way, can change the last bit and fail these lines.
    EXPECT_EQ(first["speed"].get<double>(), c.speed);
    EXPECT_EQ(first["start"].get<double>(), c.start);
    EXPECT_EQ(first["end"].get<double>(), c.played_end);
    EXPECT_EQ(first["deadline"].get<double>(), c.deadline);
    EXPECT_EQ(first["source_start"].get<double>(), c.start);
    EXPECT_EQ(first["source_end"].get<double>(), c.end);
    EXPECT_EQ(out["retiming"], c.retiming);
    EXPECT_EQ(out["output_duration"].get<double>(), c.output_duration);
    EXPECT_EQ(second["start"].get<double>(), c.follower_start);
    // The follower's 1 s clip fits its 2 s window, so an extension before it moves its start but
    // never its speed.
    EXPECT_EQ(second["speed"], 1.0);
    EXPECT_EQ(out["quality_report"]["max_speed"].get<double>(), c.speed);
    EXPECT_EQ(out["quality_report"]["extended_sections"], c.retiming.size());
    EXPECT_EQ(out["quality_report"]["preview_sections"], c.preview_sections);
    // The expected value is the difference of the two durations, whose rounding can differ from
    // that of the window's own extra_seconds.
    EXPECT_EQ(out["quality_report"]["extension_seconds"].get<double>(), c.output_duration - 100.0);
    EXPECT_EQ(out["quality_warnings"],
              c.preview_sections ? Json::array({"VIDEO_SLOWDOWN_PREVIEW"}) : Json::array());
  }
}

TEST(RelaxedTimeline, WorkedExamplesRoundToTheStatedValues) {
  const Json long_clip = plan(with_follower(unit(1, 10, 12, 2.5)), 100.0);
  EXPECT_NEAR(long_clip["planned_segments"][0]["end"].get<double>(), 12.17391, 0.000005);
  EXPECT_NEAR(long_clip["retiming"][0]["extra_seconds"].get<double>(), 0.25391, 0.000005);
  EXPECT_NEAR(long_clip["planned_segments"][0]["deadline"].get<double>(), 12.25391, 0.000005);
  // The follower starts at 20.25391 and plays its 1 s clip at normal speed.
  EXPECT_NEAR(long_clip["planned_segments"][1]["end"].get<double>(), 21.25391, 0.000005);
  EXPECT_NEAR(long_clip["output_duration"].get<double>(), 100.25391, 0.000005);
  // Plain arithmetic on the extension over its 2 s window: 12.7%, below the quarter at which a
  // preview section is counted.
  EXPECT_NEAR(0.25391304347826127 / 2, 0.127, 0.0005);
  const Json short_window = plan(Json::array({unit(1, 10, 11, 2.0)}), 100.0);
  EXPECT_NEAR(short_window["retiming"][0]["extra_seconds"].get<double>(), 0.81913, 0.000005);
  // The 2.1 s clip: (length + GUARD) − span leaves no window.
  const Json exact = plan(with_follower(unit(1, 10, 12, 2.1)), 100.0);
  // 1.92 is the window less the guard. Filling that span exactly leaves nothing to extend, so this
  // clip must not produce a tiny window out of rounding error.
  EXPECT_EQ(exact["planned_segments"][0]["speed"].get<double>(), 2.1 / 1.92);
}

TEST(RelaxedTimeline, PlannedRecordShape) {
  Json first = unit("a", 10, 12, 2.5);
  first["text"] = "你好";
  // Overwriting keeps the key's position, which is why "speed" comes before "cloud_extra" in the
  // expected order instead of among the added keys.
  first["speed"] = 3;  // stale, replaced in place
  first["cloud_extra"] = {{"k", Json::array({1})}};
  const Json units = with_follower(first);
  const Json before = units;
  // The total is passed as an integer here; whole numbers are accepted wherever a double is.
  const Json out = plan(units, 100);
  EXPECT_EQ(units, before);
  EXPECT_EQ(keys(out), (std::vector<std::string>{"timing_version", "segments", "planned_segments", "retiming",
                                                  "output_duration", "quality_report", "quality_warnings"}));
  EXPECT_EQ(out["timing_version"], 7);
  // The input records are returned unchanged beside the planned ones, including the stale speed of
  // 3.
  EXPECT_EQ(out["segments"], units);
  EXPECT_EQ(keys(out["planned_segments"][0]),
            (std::vector<std::string>{"id", "start", "end", "actual_duration", "text", "speed", "cloud_extra",
                                      "source_start", "source_end", "deadline", "gap_before", "timing_group",
                                      "trim_audio_start", "trim_audio_end"}));
  // The group is the unit's own id and keeps its JSON kind: a string for the first unit, a number
  // for the second.
  EXPECT_EQ(out["planned_segments"][0]["timing_group"], "a");
  EXPECT_EQ(out["planned_segments"][1]["timing_group"], 2);
  EXPECT_EQ(out["planned_segments"][0]["gap_before"], 0.0);
  EXPECT_EQ(out["planned_segments"][0]["cloud_extra"], first["cloud_extra"]);
  EXPECT_EQ(keys(out["quality_report"]),
            (std::vector<std::string>{"max_speed", "extension_seconds", "extended_sections", "preview_sections"}));
}

TEST(RelaxedTimeline, ClippingAndClamping) {
  // The window runs past the 100 s source, so its end and deadline become 100. The speech bounds
  // lie outside the 2 s clip and are clamped to 0 and 2, so playback ends at 95 + 2 = 97.
  Json last = unit(2, 95, 120, 2.0);
  last["audio_quality"] = {{"speech_start", -0.5}, {"speech_end", 7.0}};
  Json first = unit(1, 10, 12, 2.0);
  // Only the spoken part counts towards the planned length: 1.75 − 0.25 = 1.5 s out of a 2 s clip.
  first["audio_quality"] = {{"speech_start", 0.25}, {"speech_end", 1.75}};
  const Json out = plan(Json::array({first, last}), 100.0);
  const Json& a = out["planned_segments"][0];
  EXPECT_EQ(a["trim_audio_start"], 0.25);
  EXPECT_EQ(a["trim_audio_end"], 1.75);
  EXPECT_EQ(a["end"].get<double>(), 11.5);  // 1.5 s of speech at speed 1.0
  const Json& b = out["planned_segments"][1];
  EXPECT_EQ(b["source_end"], 100.0);
  EXPECT_EQ(b["deadline"], 100.0);
  EXPECT_EQ(b["trim_audio_start"], 0.0);
  EXPECT_EQ(b["trim_audio_end"], 2.0);
  EXPECT_EQ(b["end"].get<double>(), 97.0);
  // A null quality record, and null bounds, read as their defaults.
  Json nulls = unit(1, 10, 12, 1.0);
  nulls["audio_quality"] = {{"speech_start", nullptr}, {"speech_end", nullptr}};
  EXPECT_EQ(plan(Json::array({nulls}), 100.0)["planned_segments"][0]["trim_audio_end"], 1.0);
  nulls["audio_quality"] = nullptr;
  EXPECT_EQ(plan(Json::array({nulls}), 100.0)["planned_segments"][0]["trim_audio_end"], 1.0);
}

TEST(RelaxedTimeline, NearlyTouchingUnits) {
  // 0.0005 s of overlap is tolerated.
  EXPECT_NO_THROW(plan(Json::array({unit(1, 10, 12, 1.0), unit(2, 11.9995, 14, 1.0)}), 100.0));
  // Not when both need a window: the two windows would overlap.
  EXPECT_EQ(invalid_value([] { plan(Json::array({unit(1, 10, 12, 2.5), unit(2, 11.9995, 14, 2.5)}), 100.0); }),
            "Invalid monotonic video map");
  // One extended unit before a tolerated overlap maps the next start inside its window.
  const Json out = plan(Json::array({unit(1, 10, 12, 2.5), unit(2, 11.9995, 14, 1.0)}), 100.0);
  // The second start lies 1.9995 s into the 2 s window, so it receives that share of the 0.25391 s
  // extension and lands near 12.25335, just short of the first unit's deadline.
  EXPECT_EQ(out["planned_segments"][1]["start"].get<double>(),
            timeline::retime_time(11.9995, out["retiming"]));
  // An overlap of 0.002 s is refused even though neither unit needs a window, so this check does
  // not depend on the video map.
  EXPECT_EQ(invalid_value([] { plan(Json::array({unit(1, 10, 12, 1.0), unit(2, 11.998, 14, 1.0)}), 100.0); }),
            "Overlapping source blocks");
}

TEST(RelaxedTimeline, RefusedInput) {
  struct Case {
    const char* name;
    // Each edit spoils one thing in a pair that is otherwise accepted, so the message can be
    // traced to that change.
    std::function<void(Json&)> edit;
    const char* message;
  };
  // Three kinds of refusal are kept apart: values unusable as a unit, speech bounds that leave
  // nothing to play, and fields of the wrong type, which are named in the message. With
  // speech_start at 3.0 the end defaults to the 2 s clip, so the speech would end before it
  // begins. A unit starting exactly at the source end is already too late.
  const Case cases[] = {
      {"duplicate id", [](Json& u) { u[1]["id"] = 1; }, "Invalid audio unit"},
      {"NaN start", [](Json& u) { u[0]["start"] = NaN; }, "Invalid audio unit"},
      {"NaN end", [](Json& u) { u[0]["end"] = NaN; }, "Invalid audio unit"},
      {"infinite clip", [](Json& u) { u[0]["actual_duration"] = INF; }, "Invalid audio unit"},
      {"zero clip", [](Json& u) { u[0]["actual_duration"] = 0.0; }, "Invalid audio unit"},
      {"empty window", [](Json& u) { u[0]["end"] = 10.0; }, "Invalid audio unit"},
      {"negative start", [](Json& u) { u[0]["start"] = -0.5; }, "Invalid audio unit"},
      {"starts at the source end", [](Json& u) { u[1]["start"] = 100.0; u[1]["end"] = 101.0; },
       "Invalid audio unit"},
      {"unordered", [](Json& u) { std::swap(u[0], u[1]); }, "Overlapping source blocks"},
      {"empty speech", [](Json& u) { u[0]["audio_quality"] = {{"speech_start", 1.0}, {"speech_end", 1.0}}; },
       "Invalid spoken bounds"},
      {"speech starts after the clip", [](Json& u) { u[0]["audio_quality"] = {{"speech_start", 3.0}}; },
       "Invalid spoken bounds"},
      {"infinite speech start", [](Json& u) { u[0]["audio_quality"] = {{"speech_start", INF}}; },
       "Invalid spoken bounds"},
      {"NaN speech end", [](Json& u) { u[0]["audio_quality"] = {{"speech_end", NaN}}; }, "Invalid spoken bounds"},
      {"quality not a record", [](Json& u) { u[0]["audio_quality"] = "loud"; }, "Invalid spoken bounds"},
      {"boolean start", [](Json& u) { u[0]["start"] = true; }, "field \"start\" is not a number"},
      {"text clip", [](Json& u) { u[1]["actual_duration"] = "1.0"; }, "field \"actual_duration\" is not a number"},
      {"text speech end", [](Json& u) { u[1]["audio_quality"] = {{"speech_end", "1"}}; },
       "field \"speech_end\" is not a number"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The pair is rebuilt for each case so that edits do not add up.
    Json units = with_follower(unit(1, 10, 12, 2.0));
    c.edit(units);
    EXPECT_EQ(invalid_value([&] { plan(units, 100.0); }), c.message);
  }
}

TEST(RelaxedTimeline, IdsAreComparedByKindAndValue) {
  // The number 1 and the string "1" are different ids, so both units are accepted.
  EXPECT_NO_THROW(plan(Json::array({unit(1, 10, 12, 1.0), unit("1", 13, 14, 0.5)}), 100.0));
  // 1 and 1.0 are equal as numbers, so the second unit counts as a duplicate although one is
  // stored as an integer and the other as a double.
  EXPECT_EQ(invalid_value([] { plan(Json::array({unit(1, 10, 12, 1.0), unit(1.0, 13, 14, 0.5)}), 100.0); }),
            "Invalid audio unit");
}

TEST(RelaxedTimeline, EmptyTimelineAndMissingFields) {
  const Json units = Json::array({unit(1, 10, 12, 1.0)});
  // A total must be finite and above zero. The infinite and NaN totals both print as null in the
  // trace, as JSON cannot show them.
  for (const Json& total : {Json(0.0), Json(-1), Json(INF), Json(NaN)}) {
    SCOPED_TRACE(total.dump());
    EXPECT_EQ(invalid_value([&] { plan(units, total); }), "Empty timeline");
  }
  EXPECT_EQ(invalid_value([&] { plan(Json::array(), 100.0); }), "Empty timeline");
  // An object in place of the unit list gets the same answer as an empty list.
  EXPECT_EQ(invalid_value([&] { plan(Json::object(), 100.0); }), "Empty timeline");
  // A boolean is not read as 1; the type is refused before the value is considered.
  EXPECT_EQ(invalid_value([&] { plan(units, true); }), "value is not a number");
  for (const char* field : {"id", "start", "end", "actual_duration"}) {
    SCOPED_TRACE(field);
    Json missing = units;
    missing[0].erase(field);
    try {
      plan(missing, 100.0);
      ADD_FAILURE() << "accepted";
    } catch (const MissingField& e) {
      // The exception has to name the field that was erased, not merely report that the record is
      // incomplete.
      EXPECT_EQ(e.field(), field);
    }
  }
}

TEST(RelaxedTimeline, ManyUnitsMapOverTheWindowsSoFar) {
  // Every other unit is extended; each start is the plain mapping over the windows before it.
  Json units = Json::array();
  // Even units have a 2.6 s clip: 2.6 ÷ 1.15 + 0.08 − 2 = 0.3409 s is missing, so each gets a
  // window. Odd units have a 1 s clip and need none, which gives 100 windows for 200 units.
  for (int k = 0; k < 200; ++k) units.push_back(unit(k, 3.0 * k, 3.0 * k + 2, k % 2 ? 1.0 : 2.6));
  const Json out = plan(units, 700.0);
  const Json& windows = out["retiming"];
  ASSERT_EQ(windows.size(), 100u);
  for (int k = 0; k < 200; ++k) {
    // Takes the windows of the even units up to and including k. For k = 2 these are the windows
    // of units 0 and 2. The unit's own window must be included because it stretches the deadline,
    // while a start at the beginning of that window is unaffected by it.
    const Json so_far(windows.begin(), windows.begin() + (k / 2 + 1));
    const Json& p = out["planned_segments"][k];
    EXPECT_EQ(p["start"].get<double>(), timeline::retime_time(3.0 * k, so_far));
    EXPECT_EQ(p["deadline"].get<double>(), timeline::retime_time(3.0 * k + 2, so_far));
  }
  // The last unit ends at 599, so the source end at 700 lies behind all the windows and is moved
  // by their full sum.
  EXPECT_EQ(out["output_duration"].get<double>(), timeline::retime_time(700.0, windows));
}

// ---- sections and mapped ----

TEST(RelaxedTimeline, SectionsHaveNoUpperBoundOnExtensions) {
  // The first extension is 5.5 times as long as its window and is still valid here. The first two
  // windows touch at 3 and the last one ends with the source.
  const Json windows = Json::parse(R"([{"start": 2, "end": 3, "extra_seconds": 5.5},
                                       {"start": 3, "end": 4, "extra_seconds": 0.5},
                                       {"start": 8, "end": 10, "extra_seconds": 1.25}])");
  // Unextended stretches are filled in with an extension of zero, so the sections cover 0 to 10
  // without gaps. No empty section appears where windows touch or where the last one reaches the
  // end.
  EXPECT_EQ(sections(10.0, windows), Json::parse(R"([
      {"start": 0.0, "end": 2.0, "extra_seconds": 0.0}, {"start": 2.0, "end": 3.0, "extra_seconds": 5.5},
      {"start": 3.0, "end": 4.0, "extra_seconds": 0.5}, {"start": 4.0, "end": 8.0, "extra_seconds": 0.0},
      {"start": 8.0, "end": 10.0, "extra_seconds": 1.25}])"));
  // Without windows the whole source forms one plain section.
  EXPECT_EQ(sections(10.0, Json::array()), Json::parse(R"([{"start": 0.0, "end": 10.0, "extra_seconds": 0.0}])"));
  // 2.5 is halfway through the window from 2 to 3, so it gets half of 5.5. The source end gets
  // everything: 5.5 + 0.5 + 1.25 = 7.25.
  EXPECT_EQ(mapped(2.5, windows), 2.5 + 2.75);
  EXPECT_EQ(mapped(10.0, windows), 10.0 + 7.25);
  EXPECT_EQ(mapped(7.0, Json::array()), 7.0);
}

TEST(RelaxedTimeline, InvalidSections) {
  // In turn: out of order, overlapping by half a second, empty, starting before zero, ending after
  // the 10 s source, and extensions of zero and below zero. A window that adds nothing is refused,
  // not ignored.
  const char* cases[] = {
      R"([{"start": 3, "end": 4, "extra_seconds": 0.5}, {"start": 2, "end": 3, "extra_seconds": 0.5}])",
      R"([{"start": 2, "end": 3.5, "extra_seconds": 0.5}, {"start": 3, "end": 4, "extra_seconds": 0.5}])",
      R"([{"start": 3, "end": 3, "extra_seconds": 0.5}])",
      R"([{"start": -1, "end": 3, "extra_seconds": 0.5}])",
      R"([{"start": 9, "end": 10.5, "extra_seconds": 0.5}])",
      R"([{"start": 2, "end": 3, "extra_seconds": 0}])",
      R"([{"start": 2, "end": 3, "extra_seconds": -0.5}])",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(invalid_value([&] { sections(10.0, Json::parse(text)); }), "Invalid monotonic video map");
  }
  Json infinite = Json::parse(R"([{"start": 2, "end": 3, "extra_seconds": 0.5}])");
  // Infinity is set after parsing because the text form cannot contain it.
  infinite[0]["extra_seconds"] = INF;
  EXPECT_EQ(invalid_value([&] { sections(10.0, infinite); }), "Invalid monotonic video map");
  // An absent field is reported as missing, separately from a window whose values do not fit.
  EXPECT_THROW(sections(10.0, Json::parse(R"([{"start": 2, "end": 3}])")), MissingField);
}

// ---- subtitles ----

Json played(Json id, double start, double end, const std::string& translated, const std::string& source) {
  // text and translated_text start out equal, as the pages are expected to have them;
  // SubtitleTextFallbacks builds its records by hand to tell the two apart.
  return {{"id", std::move(id)}, {"start", start}, {"end", end}, {"text", translated},
          {"translated_text", translated}, {"source_text", source}};
}

TEST(RelaxedTimeline, SubtitlePagesOfALongBlock) {
  std::string target;
  for (int i = 0; i < 90; ++i) target += "字";
  // 90 characters at up to 40 a page make three pages. They are equally long, so the 3 s block is
  // divided into three pages of one second.
  const Json pages = subtitles(Json::array({played(5, 10, 13, target, "one two three four five six seven")}));
  ASSERT_EQ(pages.size(), 3u);
  const char* ids[] = {"5_0", "5_1", "5_2"};
  // Seven words over three pages end at 7 ÷ 3 = 2.33 → 2, 14 ÷ 3 = 4.67 → 5, and 7, hence two,
  // three and two words.
  const char* sources[] = {"one two", "three four five", "six seven"};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(pages[i]["id"], ids[i]);
    EXPECT_EQ(pages[i]["start"].get<double>(), 10.0 + i);
    EXPECT_EQ(pages[i]["end"].get<double>(), 11.0 + i);
    // All the characters are the same, so one prefix serves as the expected text of each page.
    // Cutting by bytes in place of characters could split one of them.
    EXPECT_EQ(pages[i]["text"], target.substr(0, 30 * 3));  // 30 characters of three bytes
    EXPECT_EQ(pages[i]["translated_text"], pages[i]["text"]);
    EXPECT_EQ(pages[i]["source_text"], sources[i]);
    EXPECT_EQ(pages[i]["subtitle_timing"], "estimated_within_audio_unit");
  }
  EXPECT_EQ(keys(pages[0]), (std::vector<std::string>{"id", "start", "end", "text", "translated_text",
                                                       "source_text", "subtitle_timing"}));
}

TEST(RelaxedTimeline, PageEndsRoundHalfToEven) {
  // Here count is the number of pages and pages holds the source text expected on each. A half is
  // rounded to the even neighbour, so 2.5 goes down while 3.5 goes up.
  struct Case {
    const char* source;
    std::size_t count;
    std::vector<std::string> pages;
  };
  // The target text sets the page count (one page per 40 characters).
  const Case cases[] = {
      {"a b c d e", 2, {"a b", "c d e"}},          // 5 tokens: 2.5 → 2
      {"a b c d e f g", 2, {"a b c d", "e f g"}},  // 7 tokens: 3.5 → 4
      // Tokens "  ", "lead, ", "中", "文", " ", "mixed\u3000", "end": 3.5 → 4.
      {"  lead, 中文 mixed\u3000end", 2, {"lead, 中文", "mixed\u3000end"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    // For two pages this gives 41 characters, one more than a single page holds.
    const std::string target(40 * (c.count - 1) + 1, 'x');  // one word of 41+ characters
    const Json pages = subtitles(Json::array({played(1, 0, 4, target, c.source)}));
    ASSERT_EQ(pages.size(), c.count);
    // Pages are trimmed at their ends but not inside: the leading blanks are gone, while the wide
    // space between "mixed" and "end" stays.
    for (std::size_t i = 0; i < c.count; ++i) EXPECT_EQ(pages[i]["source_text"], c.pages[i]);
    // One token of target text ends at 1 × 1 ÷ 2 = 0.5 → 0: the first page is empty and
    // weighs 1, the second holds the 41 characters.
    EXPECT_EQ(pages[0]["text"], "");
    EXPECT_EQ(pages[1]["text"], target);
    EXPECT_EQ(pages[0]["end"].get<double>(), 0.09523809523809523);  // (4 × 1) ÷ 42
    // The last page ends at the block's own end, so shares rounded earlier cannot leave a gap
    // there.
    EXPECT_EQ(pages[1]["end"], 4.0);
  }
}

TEST(RelaxedTimeline, SemanticGroupsFormOneBlock) {
  Json first = played(7, 10, 11, "Hi", "你");
  first["semantic_group"] = "g";
  // The group's full translation and source are given on its first member only. The page must show
  // them as they stand, not the members' own fragments "Hi" and "there".
  first["semantic_translation"] = "Hi there";
  first["semantic_source_text"] = "你好";
  // The pause between 11 and 11.5 does not split the group: the block runs from the first member's
  // start to the last member's end at 12.5.
  Json second = played(8, 11.5, 12.5, "there", "好");
  second["semantic_group"] = "g";
  // With no semantic_group key this unit forms its own block, and page numbering starts again at 0
  // under its own id.
  const Json third = played(9, 13, 14, "Next", "");
  const Json pages = subtitles(Json::array({first, second, third}));
  ASSERT_EQ(pages.size(), 2u);
  EXPECT_EQ(pages[0]["id"], "7_0");
  EXPECT_EQ(pages[0]["start"], 10.0);
  EXPECT_EQ(pages[0]["end"], 12.5);
  EXPECT_EQ(pages[0]["text"], "Hi there");
  EXPECT_EQ(pages[0]["source_text"], "你好");
  EXPECT_EQ(pages[0]["semantic_group"], "g");
  EXPECT_EQ(pages[1]["id"], "9_0");
  EXPECT_EQ(pages[1]["text"], "Next");
  // A null semantic group still groups: by null, not by the ids.
  Json a = played(1, 0, 1, "a", "");
  Json b = played(2, 1, 2, "b", "");
  a["semantic_group"] = nullptr;
  b["semantic_group"] = nullptr;
  // The two ids differ, so a single page shows that a null that is present joins units, while an
  // absent key keeps them apart.
  EXPECT_EQ(subtitles(Json::array({a, b})).size(), 1u);
}

TEST(RelaxedTimeline, SubtitleTextFallbacks) {
  // With neither translated_text nor source_text, the translation falls back to text and the
  // source to an empty string.
  Json only_text = {{"id", "u"}, {"start", 1}, {"end", 2}, {"text", "Hello"}};
  const Json pages = subtitles(Json::array({only_text}));
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_EQ(pages[0]["translated_text"], "Hello");
  EXPECT_EQ(pages[0]["source_text"], "");
  EXPECT_EQ(pages[0]["id"], "u_0");
  EXPECT_EQ(pages[0]["start"], 1);  // the block's own values at its ends
  EXPECT_EQ(pages[0]["end"], 2);

  // A block without any text still yields one page over its full time, so no unit disappears from
  // the subtitles.
  const Json empty = subtitles(Json::array({played(3, 5, 6, "", "")}));
  ASSERT_EQ(empty.size(), 1u);
  EXPECT_EQ(empty[0]["text"], "");
  EXPECT_EQ(empty[0]["end"], 6.0);

  // The fallback works in one direction only: text is required even when translated_text is there.
  Json no_text = {{"id", 1}, {"start", 1}, {"end", 2}, {"translated_text", "x"}};
  EXPECT_THROW(subtitles(Json::array({no_text})), MissingField);
  Json no_id = {{"start", 1}, {"end", 2}, {"text", "x"}};
  // The incomplete record comes second, so the exception must be raised even though a valid block
  // stands before it.
  EXPECT_THROW(subtitles(Json::array({played(1, 0, 1, "a", ""), no_id})), MissingField);
  // An empty list is a valid input here and gives no pages, whereas plan() refuses one.
  EXPECT_EQ(subtitles(Json::array()), Json::array());
}

}  // namespace
}  // namespace dubloom::relaxed_timeline
