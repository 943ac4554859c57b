// The version-6 planner: worked examples with their exact doubles, fixed groups, the
// allocation of extensions, and refused input.
#include "duration_timeline/duration_timeline.hpp"
#include "timeline/timeline.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace dubloom::duration_timeline {
namespace {

using timeline::InvalidValue;
using timeline::MissingField;
using timeline::PlanningError;

// JSON text has no form for these two, so the tests put them straight into Json values to reach
// the checks for finite numbers.
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double INF = std::numeric_limits<double>::infinity();

// A unit of its own group: source window [a, b], clip length clip.
Json unit(Json id, double a, double b, double clip) {
  // Insertion order matters here: PlannedUnitsAreCopiesWithFieldsAppended expects a planned unit
  // to list its keys in the order they are set below.
  Json u = Json::object();
  u["id"] = std::move(id);
  u["start"] = a;
  u["end"] = b;
  // The target is computed from the same a and b, so a fresh row agrees with itself. A test that
  // wants a mismatch has to edit one of the three values afterwards.
  u["duration_match"] = {{"start", a}, {"end", b}, {"target_seconds", b - a}};
  u["actual_duration"] = clip;
  return u;
}

// A unit of a fixed group of plan "p1"; window holds the group's shared window fields.
Json fixed(Json id, const char* window_id, const char* source_id, double a, double b, double clip,
           const Json& window) {
  // Starting from a complete single unit keeps "duration_match" and the clip length the same for
  // both kinds of row. Only the plan and window fields set them apart.
  Json u = unit(std::move(id), a, b, clip);
  u["timing_plan_id"] = "p1";
  u["window_id"] = window_id;
  u["window_source_id"] = source_id;
  // Every row carries its own copy of the shared fields, so rows of one group can be made to
  // disagree by editing just one of them.
  for (auto it = window.begin(); it != window.end(); ++it) u[it.key()] = it.value();
  return u;
}

// The arguments have to agree with the units placed in the window: the budget is the sum of the
// unit lengths and the pause is the sum of the gaps between them. For [10, 11.8] and [12.2, 14]
// that is 1.8 + 1.8 = 3.6 and 0.4, together the 4.0 s from ws to we.
Json window(double ws, double we, double deadline, double budget, double pause, Json members) {
  return {{"window_start", ws},         {"window_end", we},
          {"window_deadline", deadline}, {"window_budget_seconds", budget},
          {"window_pause_seconds", pause}, {"window_members", std::move(members)}};
}

// Group w1 of two sentences [10, 11.8] and [12.2, 14] (2.0 s clips), borrowing up to 14.3,
// followed by group w2 [14.5, 16].
Json two_sentence_plan() {
  // The deadline 14.3 lies 0.3 s past the window end and leaves 0.2 s before w2 starts at 14.5.
  // Moving w2 or the deadline changes how much may be borrowed, as BorrowingIntoTheFollowingPause
  // shows.
  const Json w1 = window(10, 14, 14.3, 3.6, 0.4, {"s1", "s2"});
  const Json w2 = window(14.5, 16, 16, 1.5, 0.0, {"s3"});
  return Json::array({fixed(1, "w1", "s1", 10, 11.8, 2.0, w1), fixed(2, "w1", "s2", 12.2, 14, 2.0, w1),
                      fixed(3, "w2", "s3", 14.5, 16, 1.2, w2)});
}

// Runs the call and hands back the PlanningError it throws, so that a test can examine code,
// segments and report separately. An exception of another type passes through and fails the test
// in GoogleTest.
PlanningError planning_error(const std::function<void()>& call) {
  try {
    call();
  } catch (const PlanningError& e) {
    return e;
  }
  // ADD_FAILURE records the failure without leaving the function, so a value must still be
  // returned. The code "NONE" then also fails a caller's comparison of codes instead of crashing
  // it.
  ADD_FAILURE() << "no PlanningError";
  return PlanningError("NONE", Json::array());
}

// One change to valid rows that makes them an invalid timeline.
struct EditCase {
  const char* name;
  std::function<void(Json&)> edit;
};

// Applies the change to a copy of the rows and expects "INVALID_TIMELINE" naming every row,
// from inspect_plan and matched_plan alike, without a report.
void expect_invalid_after(const Json& valid_rows, const EditCase& c) {
  SCOPED_TRACE(c.name);
  // Proves that the unedited rows are accepted, so the refusal below can only come from the edit.
  // A failing ASSERT returns from this helper alone, and the caller's loop goes on with its next
  // case.
  ASSERT_NO_THROW(inspect_plan(valid_rows, 100.0));
  Json rows = valid_rows;
  c.edit(rows);
  // Both functions take the same arguments, which lets one loop call them through pointers. An
  // invalid timeline makes even inspect_plan throw, whereas speech that does not fit only makes
  // its report say "valid": false.
  for (const auto& plan : {inspect_plan, matched_plan}) {
    const PlanningError e = planning_error([&] { plan(rows, 100.0); });
    EXPECT_EQ(e.code(), "INVALID_TIMELINE");
    EXPECT_EQ(dump(e.segments()), dump(rows));  // by text: a NaN never equals itself
    // A report exists only once the rows have passed validation. Compare
    // ClipTooShortEvenSlowedDownIsRefused, where the timeline is valid and the error does carry
    // one.
    EXPECT_FALSE(e.has_report());
  }
}

// ---- one unit per group: the worked examples ----

TEST(DurationTimeline, ShortClipWithinToleranceKeepsSpeedOne) {
  // A 1.6 s clip in a 2.0 s window is 0.4 s short, but still above the 1.5 s minimum checked
  // below, so it is neither slowed down nor sent back for rewriting.
  const Json rows = Json::array({unit(1, 10, 12, 1.6)});
  const Json report = inspect_plan(rows, 100.0);
  const Json& u = report["units"][0];
  EXPECT_TRUE(report["valid"].get<bool>());
  EXPECT_TRUE(report["error_code"].is_null());
  EXPECT_EQ(u["speed"], 1.0);
  EXPECT_TRUE(u["accepted"].get<bool>());
  EXPECT_TRUE(u["direction"].is_null());
  EXPECT_FALSE(u["requires_optimization"].get<bool>());
  EXPECT_EQ(u["target_seconds"], 2.0);
  EXPECT_EQ(u["minimum_duration_seconds"], 1.5);
  // The preferred budget is 2.0 × 1.2 = 2.4. The maximum below is 1.4 × (2.0 − 0.04) = 2.744, the
  // longest clip that at top speed still ends 0.04 s before the deadline.
  EXPECT_EQ(u["preferred_duration_budget_seconds"], 2.4);
  EXPECT_EQ(u["maximum_duration_budget_seconds"].get<double>(), 2.7439999999999998);
  // Written with all its digits because EXPECT_EQ compares doubles exactly: 2.0 − 1.6 is not the
  // double nearest to 0.4. Reordering the arithmetic in the planner can break such checks even
  // when the result looks the same.
  EXPECT_EQ(u["shortfall_seconds"].get<double>(), 0.3999999999999999);
  const Json& planned = report["plan"]["segments"][0];
  EXPECT_EQ(planned["start"], 10.0);
  EXPECT_EQ(planned["end"].get<double>(), 11.6);
  EXPECT_EQ(planned["deadline"], 12.0);
  EXPECT_EQ(planned["timing_group"], 1);
  EXPECT_EQ(report["plan"]["retiming"], Json::array());
  EXPECT_EQ(report["plan"]["output_duration"], 100.0);
  EXPECT_EQ(report["plan"]["timing_version"], 6);
  // For an accepted timeline matched_plan returns just the plan part of what inspect_plan reports,
  // so the two entry points must not drift apart.
  EXPECT_EQ(matched_plan(rows, 100.0), report["plan"]);
}

TEST(DurationTimeline, ClipTooShortEvenSlowedDownIsRefused) {
  // Reaching the 1.5 s minimum would take a speed of 1.2 / 1.5 = 0.8, below the slowest allowed
  // 0.95. At that limit the clip lasts about 1.263 s, which leaves the shortfall of 0.737 s.
  const Json rows = Json::array({unit(1, 10, 12, 1.2)});
  const Json report = inspect_plan(rows, 100.0);
  const Json& u = report["units"][0];
  // The slow-down search ends one step above MIN_SPEED: 0.95 + 0.05 / 2^40.
  EXPECT_EQ(u["speed"].get<double>(), 0.9500000000000455);
  EXPECT_NEAR(u["speed"].get<double>(), 0.95 + 0.05 / std::ldexp(1.0, 40), 1e-15);
  EXPECT_EQ(u["shortfall_seconds"].get<double>(), 0.7368421052632184);
  EXPECT_NEAR(u["shortfall_seconds"].get<double>(), 0.737, 0.0005);
  EXPECT_FALSE(u["accepted"].get<bool>());
  EXPECT_EQ(u["direction"], "expand");
  EXPECT_EQ(u["error_code"], "SPEECH_TOO_SHORT");
  EXPECT_FALSE(report["valid"].get<bool>());
  EXPECT_EQ(report["error_code"], "SPEECH_TOO_SHORT");

  // The same rows that inspect_plan merely reports on make matched_plan throw. The error carries
  // the untouched rows and the full report, so a caller can see which units to rewrite without
  // planning again.
  const PlanningError e = planning_error([&] { matched_plan(rows, 100.0); });
  EXPECT_EQ(e.code(), "SPEECH_TOO_SHORT");
  EXPECT_EQ(e.segments(), rows);
  ASSERT_TRUE(e.has_report());
  EXPECT_EQ(e.report(), report);
}

TEST(DurationTimeline, LongClipIsExtendedAndToppedUpToTheLocalCap) {
  // At the top speed of 1.4 the clip still lasts 3.0 / 1.4 = 2.1429 s. With the 0.04 s kept free
  // before the deadline it needs 2.1829 s, which is 0.1829 s more than the window, rounded up to
  // 0.183.
  const Json rows = Json::array({unit(1, 10, 12, 3.0)});
  const Json report = inspect_plan(rows, 100.0);
  const Json& u = report["units"][0];
  EXPECT_EQ(u["required_extension_seconds"], 0.183);
  EXPECT_EQ(u["local_extension_limit_seconds"], 0.3);
  // More is granted than the required 0.183. Speaking at the preferred speed would take 0.54, and
  // the local limit stops the top-up at 0.3.
  EXPECT_EQ(u["allowed_extension_seconds"], 0.3);
  EXPECT_EQ(report["groups"][0]["required_extension_seconds"], 0.183);
  EXPECT_EQ(report["plan"]["retiming"], Json::parse(R"([{"start":10.0,"end":12.0,"extra_seconds":0.3}])"));
  EXPECT_EQ(report["plan"]["output_duration"], 100.3);
  EXPECT_EQ(report["extension_seconds"], 0.3);
  EXPECT_EQ(report["extension_limit_seconds"], 1.0);
  // With the window stretched to 2.3 s and 0.04 s kept free, 2.26 s remain: 3.0 / 2.26 = 1.32743.
  // The extra room slows the speech down from the 1.4 that the bare requirement would have given.
  EXPECT_EQ(u["speed"].get<double>(), 1.327433622445096);
  EXPECT_NEAR(u["speed"].get<double>(), 1.32743, 0.000005);
  const Json& planned = report["plan"]["segments"][0];
  EXPECT_EQ(planned["start"], 10.0);
  // The end lies about 1e-8 past 12.26. The exact check holds the planner to that small slack,
  // while the one after it shows the value that is meant.
  EXPECT_EQ(planned["end"].get<double>(), 12.260000009999809);
  EXPECT_NEAR(planned["end"].get<double>(), 12.26, 0.000001);
  EXPECT_EQ(planned["deadline"].get<double>(), 12.3);
  EXPECT_TRUE(u["accepted"].get<bool>());
  // A direction is advice and does not mean refusal: this unit is accepted, yet it is marked
  // "shorten" because its clip is well over the 2.0 s target.
  EXPECT_EQ(u["direction"], "shorten");
  // The budget counts the granted extension: 1.4 × (2.3 − 0.04) = 3.164, against 2.744 for the
  // same window without one.
  EXPECT_EQ(u["maximum_duration_budget_seconds"].get<double>(), 3.1639999999999997);
}

TEST(DurationTimeline, RequiredExtensionAtEachSpeed) {
  const Json rows = Json::array({unit(1, 10, 12, 3.0)});
  const auto groups = _validated_groups(rows, 100.0);
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(_required_extension(groups[0], timeline::MAX_SPEED), 0.183);
  // At the preferred speed the clip lasts 3.0 / 1.2 = 2.5 s. Adding 0.04 and taking off the 2.0 s
  // window gives 0.54, already a whole thousandth.
  EXPECT_EQ(_required_extension(groups[0], PREFERRED_SPEED), 0.54);
  // These two checks show that 0.183 is the smallest thousandth that works: at 1.4 the speech and
  // its margin need 2.18286 s, more than 2.182 but less than 2.183.
  EXPECT_FALSE(_fits(groups[0], timeline::MAX_SPEED, 0.182));
  EXPECT_TRUE(_fits(groups[0], timeline::MAX_SPEED, 0.183));

  // Beyond every doubling (the search stops at 64 ≥ 60) the last tried extension is returned.
  const Json hopeless = Json::array({unit(1, 10, 12, 200.0)});
  // At 1.4 the clip would need about 140.9 s of extension, so 64 does not make it fit. A caller
  // must therefore not take the returned value as proof that the group fits.
  EXPECT_EQ(_required_extension(_validated_groups(hopeless, 1000.0)[0], timeline::MAX_SPEED), 64.0);
}

// ---- fixed groups ----

TEST(DurationTimeline, FixedGroupKeepsItsPausesAndBorrows) {
  const Json rows = two_sentence_plan();
  const Json report = inspect_plan(rows, 100.0);
  ASSERT_TRUE(report["valid"].get<bool>());
  const Json& s1 = report["plan"]["segments"][0];
  const Json& s2 = report["plan"]["segments"][1];
  EXPECT_EQ(s1["timing_group"], "w1");
  EXPECT_EQ(s2["timing_group"], "w1");
  // One speed serves the whole group. From 10 to 14.26 there are 4.26 s; less the 0.4 s pause,
  // 3.86 s remain for 4.0 s of clips, and 4.0 / 3.86 = 1.03627.
  EXPECT_EQ(s1["speed"].get<double>(), 1.03626942736737);
  EXPECT_NEAR(s1["speed"].get<double>(), 1.03627, 0.000005);
  EXPECT_EQ(s2["speed"], s1["speed"]);
  // The speed shortens the clips, not the pause between the sentences.
  EXPECT_NEAR(s2["start"].get<double>() - s1["end"].get<double>(), 0.4, 1e-9);
  EXPECT_NEAR(s2["gap_before"].get<double>(), 0.4, 1e-9);
  EXPECT_EQ(s2["end"].get<double>(), 14.260000009999281);
  EXPECT_NEAR(s2["end"].get<double>(), 14.26, 0.000001);
  EXPECT_EQ(s1["deadline"].get<double>(), 14.300000000000001);  // 14 + (14.3 − 14)
  for (int i : {0, 1}) {
    const Json& u = report["units"][i];
    EXPECT_EQ(u["direction"], "shorten");
    EXPECT_TRUE(u["accepted"].get<bool>());
    // The group ends 0.26 s past its window end of 14, and its two equally long units each report
    // half of that. In the same way the 0.3 s that could be borrowed shows up as 0.15 per unit.
    EXPECT_EQ(u["borrowed_seconds"].get<double>(), 0.13000000499964104);
    EXPECT_NEAR(u["borrowed_seconds"].get<double>(), 0.13, 1e-8);
    EXPECT_NEAR(u["available_borrowed_seconds"].get<double>(), 0.15, 1e-9);
    EXPECT_EQ(u["group_id"], "w1");
    EXPECT_NEAR(u["group_budget_seconds"].get<double>(), 3.6, 1e-12);
  }
  EXPECT_EQ(report["groups"][0]["member_ids"], Json::array({1, 2}));
  EXPECT_EQ(report["groups"][1]["member_ids"], Json::array({3}));
  EXPECT_EQ(report["units"][2]["group_id"], "w2");
}

TEST(DurationTimeline, PlacementStretchesPausesAndAnchors) {
  // The first clip is far shorter than its 3 s source window. That leaves a large hole before the
  // second sentence and brings the limit on early starts into play.
  const Json w = window(10, 14.4, 14.4, 4.0, 0.4, {"s1", "s2"});
  const Json rows = Json::array({fixed(1, "w", "s1", 10, 13, 0.5, w), fixed(2, "w", "s2", 13.4, 14.4, 1.0, w)});
  const auto group = _validated_groups(rows, 100.0).at(0);

  // The second unit would follow 0.4 s after the first one's end (0.9) but may start at most
  // 2 s before its anchor 3.4.
  auto items = _placement(group, 1.0, 0.0);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].start, 0.0);
  EXPECT_EQ(items[0].end, 0.5);
  EXPECT_EQ(items[0].gap_before, 0.0);
  EXPECT_NEAR(items[1].anchor, 3.4, 1e-12);
  // The later of the two candidates wins: 0.5 + 0.4 = 0.9 by the pause, 3.4 − 2 = 1.4 by the
  // anchor. The gap actually heard grows to 1.4 − 0.5 = 0.9, while source_pause_before keeps the
  // original 0.4.
  EXPECT_NEAR(items[1].start, 1.4, 1e-12);
  EXPECT_NEAR(items[1].gap_before, 0.9, 1e-12);
  EXPECT_NEAR(items[1].source_pause_before, 0.4, 1e-12);

  // An extension of 0.44 stretches pauses and anchors by 1.1, never the clips.
  items = _placement(group, 1.0, 0.44);
  // The factor is (4.4 + 0.44) / 4.4 = 1.1, so the pause becomes 0.4 × 1.1 = 0.44 and the anchor
  // 3.4 × 1.1 = 3.74.
  EXPECT_NEAR(items[1].source_pause_before, 0.44, 1e-12);
  EXPECT_NEAR(items[1].anchor, 3.74, 1e-12);
  EXPECT_NEAR(items[1].end - items[1].start, 1.0, 1e-12);
}

TEST(DurationTimeline, AUnitPushedFarPastItsAnchorDoesNotFit) {
  const Json w = window(10, 13, 13, 2.9, 0.1, {"s1", "s2"});
  const Json rows = Json::array({fixed(1, "w", "s1", 10, 10.5, 4.5, w), fixed(2, "w", "s2", 10.6, 13, 0.5, w)});
  const auto group = _validated_groups(rows, 100.0).at(0);
  // At 1.4 the second unit starts about 2.71 s after its anchor 0.6.
  EXPECT_FALSE(_fits(group, timeline::MAX_SPEED, 0.0));
  const auto items = _placement(group, timeline::MAX_SPEED, 0.0);
  // The first clip lasts 4.5 / 1.4 = 3.214 s and the pause adds 0.1, so the second unit starts at
  // 3.314, against an anchor of 0.6. The 0.001 keeps the shift clear of the limit by more than
  // rounding.
  EXPECT_GT(items[1].start - items[1].anchor, MAX_START_SHIFT + 0.001);
}

TEST(DurationTimeline, BorrowingIntoTheFollowingPause) {
  struct Case {
    const char* name;
    double following_start;  // start of the next group, or 0 when the group is the last one
    double total;
    double borrow;
    bool accepted;
  };
  // Borrowing 0.3 from a gap of 0.5 leaves 0.2 s free and passes; 0.35 leaves 0.15 and does not.
  // After the last group 1.2 out of 1.5 would leave 0.3 and is still refused, so the amount itself
  // is limited as well. Between groups a pause of 0.8 lends nothing, although a shorter one of 0.5
  // does.
  const Case cases[] = {
      {"last group, 1.5 s follow, borrows 1.0", 0, 13.5, 1.0, true},
      {"last group, 1.5 s follow, borrows 1.2", 0, 13.5, 1.2, false},
      {"last group, 0.5 s follow, borrows 0.3", 0, 12.5, 0.3, true},
      {"last group, 0.5 s follow, borrows 0.35", 0, 12.5, 0.35, false},
      {"middle group, 0.5 s pause, borrows 0.3", 12.5, 100, 0.3, true},
      {"middle group, 0.5 s pause, borrows 0.35", 12.5, 100, 0.35, false},
      {"middle group, 0.8 s pause, borrows 0.1", 12.8, 100, 0.1, false},
      {"middle group, 0.8 s pause, borrows nothing", 12.8, 100, 0.0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The 1.9 s clip fits its 2.0 s window without borrowing. Acceptance therefore depends only on
    // whether the stated deadline is allowed, not on the speech.
    Json rows = Json::array({fixed(1, "w1", "s1", 10, 12, 1.9, window(10, 12, 12 + c.borrow, 2.0, 0.0, {"s1"}))});
    if (c.following_start > 0) {
      const double a = c.following_start;
      rows.push_back(fixed(2, "w2", "s2", a, a + 1, 0.9, window(a, a + 1, a + 1, 1.0, 0.0, {"s2"})));
    }
    if (c.accepted) {
      const Json report = inspect_plan(rows, c.total);
      EXPECT_NEAR(report["units"][0]["available_borrowed_seconds"].get<double>(), c.borrow, 1e-9);
    } else {
      // A deadline that reaches too far counts as an invalid timeline, so inspect_plan throws here
      // instead of returning a report with an error code.
      const PlanningError e = planning_error([&] { inspect_plan(rows, c.total); });
      EXPECT_EQ(e.code(), "INVALID_TIMELINE");
      EXPECT_EQ(e.segments(), rows);
    }
  }
}

TEST(DurationTimeline, SplitSentenceMayCrossAPauseFlag) {
  // One sentence s1 split into two units: the flag on the second unit does not part them.
  const Json w = window(10, 14, 14, 3.6, 0.4, {"s1"});
  Json rows = Json::array({fixed(1, "w", "s1", 10, 11.8, 1.7, w), fixed(2, "w", "s1", 12.2, 14, 1.7, w)});
  // The same flag is refused in InvalidFixedGroups, where the second row belongs to another
  // sentence. Here both rows share the source id "s1", which is why the member list holds one name
  // for two rows.
  rows[1]["pause_boundary_before"] = true;
  EXPECT_TRUE(inspect_plan(rows, 100.0)["valid"].get<bool>());
}

// ---- allocation of the total extension cap ----

TEST(DurationTimeline, ExtensionsAboveTheTotalCapAreScaledTogether) {
  Json rows = Json::array();
  // Windows of 2 s with 8 s between them keep the units in separate groups, each with the 0.183 s
  // requirement worked out in LongClipIsExtendedAndToppedUpToTheLocalCap.
  for (int k = 0; k < 6; ++k) rows.push_back(unit(k, 10.0 * (k + 1), 10.0 * (k + 1) + 2, 3.0));
  const Json report = inspect_plan(rows, 100.0);  // cap 1.0; the needs add up to 6 × 0.183
  // The needs total 1.098, more than the cap of 1.0, so each is multiplied by 1.0 / 1.098 and
  // comes out near 0.1667. The expression keeps the product form because the comparison allows
  // only 1e-15.
  const double expected = 0.183 * (1.0 / (6 * 0.183));
  double sum = 0.0;
  for (const auto& w : report["plan"]["retiming"]) {
    EXPECT_NEAR(w["extra_seconds"].get<double>(), expected, 1e-15);
    EXPECT_EQ(w["extra_seconds"], report["plan"]["retiming"][0]["extra_seconds"]);
    sum += w["extra_seconds"].get<double>();
  }
  EXPECT_EQ(report["plan"]["retiming"].size(), 6u);
  EXPECT_NEAR(sum, 1.0, 1e-12);
  EXPECT_NEAR(report["extension_seconds"].get<double>(), 1.0, 1e-12);
  // Less than each needs at 1.4: every unit is too long.
  EXPECT_EQ(report["error_code"], "SPEECH_TOO_LONG");
  // Scaling does not favour the earlier units: all of them fall short by the same amount and fail
  // together, instead of some being served in full.
  for (const auto& u : report["units"]) EXPECT_EQ(u["error_code"], "SPEECH_TOO_LONG");

  const PlanningError e = planning_error([&] { matched_plan(rows, 100.0); });
  EXPECT_EQ(e.code(), "SPEECH_TOO_LONG");
  // The error names the complete row list, just as it does when only a single unit fails.
  EXPECT_EQ(e.segments(), rows);
  EXPECT_TRUE(e.has_report());
}

TEST(DurationTimeline, RemainingCapIsSharedInProportionToTheDesires) {
  Json rows = Json::array();
  // Two units fewer than in the previous test bring the needs down to 0.732, under the cap, so
  // there is something left to hand out.
  for (int k = 0; k < 4; ++k) rows.push_back(unit(k, 10.0 * (k + 1), 10.0 * (k + 1) + 2, 3.0));
  const Json report = inspect_plan(rows, 100.0);
  // Needs 4 × 0.183, desires 4 × 0.117 of which only 1.0 − 0.732 is left.
  double sum = 0.0;
  // The remaining 0.268 is split over four equal desires, 0.067 each, so every window gets 0.183 +
  // 0.067 = 0.25. That lies between the bare need and the local limit, and the speech runs at
  // about 3.0 / 2.21 = 1.357.
  for (const auto& w : report["plan"]["retiming"]) {
    EXPECT_GT(w["extra_seconds"].get<double>(), 0.183);
    EXPECT_LT(w["extra_seconds"].get<double>(), 0.3);
    sum += w["extra_seconds"].get<double>();
  }
  EXPECT_NEAR(sum, 1.0, 1e-12);
  EXPECT_TRUE(report["valid"].get<bool>());
  // Every later group starts where the earlier extensions have moved it.
  const Json& windows = report["plan"]["retiming"];
  for (std::size_t k = 0; k < 4; ++k) {
    const Json& planned = report["plan"]["segments"][k];
    // The second group, for example, starts at 20 + 0.25 = 20.25 and the fourth at 40 + 0.75 =
    // 40.75. Planner and retime_time must agree to the last bit, hence the exact comparison.
    EXPECT_EQ(planned["start"].get<double>(), timeline::retime_time(10.0 * (k + 1), windows));
  }
  EXPECT_EQ(report["plan"]["output_duration"].get<double>(), timeline::retime_time(100.0, windows));
}

TEST(DurationTimeline, TopUpIsRoundedOperationByOperation) {
  // extra + desire × factor, the product rounded before the sum: a fused multiply-add (what
  // the compiler may contract it into without -ffp-contract=off) ends one bit higher,
  // 0.2704926255221238, and the cloud's plan would no longer match exactly.
  const double windows[][3] = {{5.0, 7.622243367764177, 2.10634347826529},
                               {10.540077067853305, 13.173634149878302, 3.92133407416816},
                               {16.134280617255058, 17.271685126056575, 1.6424997389590177},
                               {20.00038239017699, 21.920228719571583, 2.882185252241528},
                               {22.528097061901807, 23.291260840088427, 0.5605804992060452},
                               {24.82467180173459, 26.936699911725544, 2.784250437547432}};
  Json rows = Json::array();
  for (int k = 0; k < 6; ++k) rows.push_back(unit(k, windows[k][0], windows[k][1], windows[k][2]));
  const Json plan = matched_plan(rows, 33.503613288776336);
  // Rows 0 and 4 have clips shorter than their windows and get no extension. The entries therefore
  // belong to rows 1, 2, 3 and 5, and index 2 below is row 3.
  ASSERT_EQ(plan["retiming"].size(), 4u);
  EXPECT_EQ(plan["retiming"][2]["extra_seconds"].get<double>(), 0.2704926255221237);
  EXPECT_EQ(plan["retiming"][0]["extra_seconds"].get<double>(), 0.3650257909466026);
  // The output is exactly 1.0 s longer than the source, so the extensions use up the whole cap and
  // the top-up really is scaled by a factor.
  EXPECT_EQ(plan["output_duration"].get<double>(), 34.503613288776336);
}

// ---- records in and out ----

TEST(DurationTimeline, PlannedUnitsAreCopiesWithFieldsAppended) {
  Json row = unit("a", 10, 12, 1.9);
  row["speed"] = 9;  // stale value, replaced in place
  row["audio_key"] = "k/a.wav";
  row["cloud_extra"] = {{"nested", {1, 2}}};
  row["audio_quality"] = {{"speech_start", 0.1}, {"speech_end", 1.8}};
  const Json rows = Json::array({row});
  // This copy is compared after planning to show that the caller's rows are left alone, even
  // though the planned unit replaces "speed".
  const Json before = rows;
  const Json plan = matched_plan(rows, 100.0);
  EXPECT_EQ(rows, before);

  const Json& planned = plan["segments"][0];
  std::vector<std::string> keys;
  for (auto it = planned.begin(); it != planned.end(); ++it) keys.push_back(it.key());
  // The order is part of the check. Fields from the input, known or not, keep their places,
  // "speed" among them, and the planner's own fields follow at the end.
  const std::vector<std::string> expected = {"id", "start", "end", "duration_match", "actual_duration",
                                             "speed", "audio_key", "cloud_extra", "audio_quality",
                                             "deadline", "timing_group", "gap_before",
                                             "trim_audio_start", "trim_audio_end", "timing_validation"};
  EXPECT_EQ(keys, expected);
  EXPECT_EQ(planned["cloud_extra"], row["cloud_extra"]);
  EXPECT_EQ(planned["trim_audio_start"], 0.1);
  EXPECT_EQ(planned["trim_audio_end"], 1.8);
  // Speech length comes from the quality record, 1.8 − 0.1 = 1.7, and not from the 1.9 s clip. The
  // trim values above tell the composition which part of the clip that is.
  EXPECT_NEAR(planned["timing_validation"]["actual_speech_seconds"].get<double>(), 1.7, 1e-12);

  std::vector<std::string> diagnostic;
  for (auto it = planned["timing_validation"].begin(); it != planned["timing_validation"].end(); ++it)
    diagnostic.push_back(it.key());
  const std::vector<std::string> fields = {
      "id", "group_id", "group_budget_seconds", "group_actual_speech_seconds", "source_start",
      "source_end", "source_target_seconds", "target_seconds", "actual_speech_seconds",
      "placed_seconds", "speed", "shortfall_seconds", "required_extension_seconds",
      "allowed_extension_seconds", "local_extension_limit_seconds", "borrowed_seconds",
      "available_borrowed_seconds", "accepted", "direction", "requires_optimization",
      "minimum_duration_seconds", "preferred_duration_budget_seconds",
      "maximum_duration_budget_seconds", "error_code"};
  EXPECT_EQ(diagnostic, fields);
}

TEST(DurationTimeline, SourceValuesOfTheDiagnosticPassUnchanged) {
  Json row = unit(1, 10, 12, 1.9);
  row["duration_match"] = {{"start", 10}, {"end", 12}, {"target_seconds", 2}};  // integers
  const Json report = inspect_plan(Json::array({row}), 100);
  // The type has to be checked by itself, because Json treats the integer 10 and the double 10.0
  // as equal. The group's own source_start is a double even for the same integer input.
  EXPECT_TRUE(report["units"][0]["source_start"].is_number_integer());
  EXPECT_TRUE(report["units"][0]["source_target_seconds"].is_number_integer());
  EXPECT_TRUE(report["groups"][0]["source_start"].is_number_float());
}

TEST(DurationTimeline, TextAndIntegerIdsAreDistinct) {
  // A unit without a fixed plan gives its id to its group, so treating 1 and "1" as one identity
  // would merge two separate windows or look like a duplicate.
  const Json rows = Json::array({unit(1, 10, 12, 1.9), unit("1", 13, 15, 1.9)});
  const Json report = inspect_plan(rows, 100.0);
  EXPECT_EQ(report["groups"].size(), 2u);
  EXPECT_EQ(report["plan"]["segments"][1]["timing_group"], "1");
}

TEST(DurationTimeline, InvalidInputNamesEveryRow) {
  // Several edits change start, end and target together, so that only the named rule is broken. A
  // second window from 11.998 to 15 gets the target 3.002, for example, and is at odds with
  // nothing but the previous end of 12. The 0.002 offsets lie just beyond the 0.001 tolerance that
  // SmallToleratedDifferencesAreAccepted approaches from the other side.
  const EditCase cases[] = {
      {"partial fixed plan", [](Json& r) { r[1]["timing_plan_id"] = "p"; }},
      {"duplicate id", [](Json& r) { r[1]["id"] = 1; }},
      {"double id", [](Json& r) { r[1]["id"] = 2.0; }},
      {"boolean id", [](Json& r) { r[1]["id"] = true; }},
      {"missing id", [](Json& r) { r[1].erase("id"); }},
      {"target off by 0.002", [](Json& r) { r[0]["duration_match"]["target_seconds"] = 2.002; }},
      {"window starts 0.002 s before the previous end",
       [](Json& r) { r[1]["duration_match"] = {{"start", 11.998}, {"end", 15.0}, {"target_seconds", 3.002}}; }},
      {"window before the previous one",
       [](Json& r) { r[1]["duration_match"] = {{"start", 5.0}, {"end", 7.0}, {"target_seconds", 2.0}}; }},
      {"empty window", [](Json& r) { r[0]["duration_match"] = {{"start", 12.0}, {"end", 12.0}, {"target_seconds", 0.0}}; }},
      {"negative start", [](Json& r) { r[0]["duration_match"] = {{"start", -1.0}, {"end", 12.0}, {"target_seconds", 13.0}}; }},
      {"window beyond the source", [](Json& r) { r[1]["duration_match"] = {{"start", 13.0}, {"end", 100.002}, {"target_seconds", 87.002}}; }},
      {"NaN start", [](Json& r) { r[0]["duration_match"]["start"] = NaN; }},
      {"infinite clip", [](Json& r) { r[0]["actual_duration"] = INF; }},
      {"boolean clip length", [](Json& r) { r[0]["actual_duration"] = true; }},
      {"text window end", [](Json& r) { r[0]["duration_match"]["end"] = "12"; }},
      {"missing duration_match", [](Json& r) { r[0].erase("duration_match"); }},
      {"duration_match not a record", [](Json& r) { r[0]["duration_match"] = Json::array({10, 12, 2}); }},
      {"missing clip length", [](Json& r) { r[1].erase("actual_duration"); }},
      {"speech ends after the clip", [](Json& r) { r[0]["audio_quality"] = {{"speech_end", 1.602}}; }},
      {"speech starts after it ends", [](Json& r) { r[0]["audio_quality"] = {{"speech_start", 1.0}, {"speech_end", 0.5}}; }},
      {"row not a record", [](Json& r) { r[1] = 7; }},
  };
  const Json rows = Json::array({unit(1, 10, 12, 1.6), unit(2, 13, 15, 1.6)});
  for (const EditCase& c : cases) expect_invalid_after(rows, c);
}

TEST(DurationTimeline, InvalidSourceDurationOrRowList) {
  const Json rows = Json::array({unit(1, 10, 12, 1.6)});
  // The duration is passed as Json, so wrong types get as far as the planner's own check. Even
  // true is refused and does not count as 1.
  for (const Json& total : {Json(0.0), Json(-5), Json(true), Json("100"), Json(NaN), Json(INF), Json()}) {
    // The Json library prints NaN and infinity as null, so the last three values share the trace
    // "null".
    SCOPED_TRACE(total.dump());
    EXPECT_EQ(planning_error([&] { inspect_plan(rows, total); }).segments(), rows);
  }
  EXPECT_EQ(planning_error([&] { inspect_plan(Json::array(), 100.0); }).segments(), Json::array());
  EXPECT_EQ(planning_error([&] { inspect_plan(Json::object(), 100.0); }).code(), "INVALID_TIMELINE");
}

TEST(DurationTimeline, SmallToleratedDifferencesAreAccepted) {
  // The second window starts 0.0005 s before the first one ends. With the target off by 0.0009 and
  // the speech end by 0.0005, every difference stays under 0.001, and all of them are accepted at
  // once.
  Json rows = Json::array({unit(1, 10, 12, 1.6), unit(2, 11.9995, 14, 1.6)});
  rows[0]["duration_match"]["target_seconds"] = 2.0009;
  rows[1]["audio_quality"] = {{"speech_end", 1.6005}};
  EXPECT_TRUE(inspect_plan(rows, 100.0)["valid"].get<bool>());
  // A window may end 0.001 after the source.
  EXPECT_NO_THROW(inspect_plan(Json::array({unit(1, 98, 100.0005, 1.8)}), 100.0));
}

TEST(DurationTimeline, InvalidFixedGroups) {
  // Edits to a field shared by w1 change rows 0 and 1 alike when the value itself is to be
  // refused, and only one row when the disagreement is the point. A budget of 3.5 on both rows,
  // for example, is consistent within the group but contradicts the 3.6 s of its units.
  const EditCase cases[] = {
      {"mixed plans", [](Json& r) { r[2]["timing_plan_id"] = "p2"; }},
      {"plan id not a text", [](Json& r) { for (auto& row : r) row["timing_plan_id"] = 5; }},
      {"window id not an identity", [](Json& r) { r[2]["window_id"] = 3.5; }},
      {"inconsistent deadline", [](Json& r) { r[1]["window_deadline"] = 14.2; }},
      {"inconsistent members", [](Json& r) { r[1]["window_members"] = {"s1", "s2", "s3"}; }},
      {"speaker change inside a group", [](Json& r) { r[1]["speaker_id"] = "b"; }},
      {"channel change inside a group", [](Json& r) { r[0]["channel_id"] = 1; }},
      {"scene change inside a group", [](Json& r) { r[1]["scene_id"] = 2; }},
      {"scene flag between sentences", [](Json& r) { r[1]["scene_boundary_before"] = true; }},
      {"pause flag between sentences", [](Json& r) { r[1]["pause_boundary_before"] = 1; }},
      {"member missing from the rows",
       [](Json& r) { r[0]["window_members"] = r[1]["window_members"] = {"s1", "s2", "s9"}; }},
      {"member listed twice", [](Json& r) { r[0]["window_members"] = r[1]["window_members"] = {"s1", "s2", "s1"}; }},
      {"source id not among the members", [](Json& r) { r[2]["window_source_id"] = "s9"; }},
      {"empty members", [](Json& r) { r[2]["window_members"] = Json::array(); }},
      {"changed source window", [](Json& r) { r[0]["window_start"] = r[1]["window_start"] = 9.99; }},
      {"changed budget", [](Json& r) { r[0]["window_budget_seconds"] = r[1]["window_budget_seconds"] = 3.5; }},
      {"changed pause", [](Json& r) { r[0]["window_pause_seconds"] = r[1]["window_pause_seconds"] = 0.3; }},
      {"deadline past the next group", [](Json& r) { r[0]["window_deadline"] = r[1]["window_deadline"] = 14.6; }},
      {"deadline before the window end", [](Json& r) { r[2]["window_deadline"] = 15.9; }},
      {"zero budget", [](Json& r) { r[2]["window_budget_seconds"] = 0.0; }},
      {"missing window field", [](Json& r) { r[2].erase("window_pause_seconds"); }},
      {"group comes back", [](Json& r) { r.push_back(fixed(4, "w1", "s4", 17, 18, 0.9, window(17, 18, 18, 1, 0, {"s4"}))); }},
  };
  const Json rows = two_sentence_plan();
  for (const EditCase& c : cases) expect_invalid_after(rows, c);
}

// ---- single-unit helpers ----

TEST(DurationTimeline, SpokenBounds) {
  struct Case {
    const char* name;
    Json quality;  // "audio_quality", or absent when it is a discarded value
    double clip;
    double start, end, length;
  };
  // An end that is past the clip but within the tolerance is returned as given, not cut back:
  // 2.001 for a 2.0 s clip, and the length follows it.
  const Case cases[] = {
      {"no quality record", Json::value_t::discarded, 1.6, 0.0, 1.6, 1.6},
      {"null quality record", Json(), 1.6, 0.0, 1.6, 1.6},
      {"speech inside the clip", {{"speech_start", 0.25}, {"speech_end", 1.5}}, 1.6, 0.25, 1.5, 1.25},
      {"only the start", {{"speech_start", 0.5}}, 1.5, 0.5, 1.5, 1.0},
      {"end 0.001 past the clip", {{"speech_end", 2.001}}, 2.0, 0.0, 2.001, 2.001},
      {"integer bounds", {{"speech_start", 0}, {"speech_end", 1}}, 2.0, 0.0, 1.0, 1.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json row = unit(1, 10, 12, c.clip);
    // A discarded value stands for a missing field, which differs from a null one. Both occur in
    // the table and give the whole clip as speech.
    if (!c.quality.is_discarded()) row["audio_quality"] = c.quality;
    const auto [start, end, length] = spoken_bounds(row);
    EXPECT_EQ(start, c.start);
    EXPECT_EQ(end, c.end);
    EXPECT_EQ(length, c.length);
  }
}

TEST(DurationTimeline, SpokenBoundsFailures) {
  struct Case {
    const char* name;
    Json quality;
    Json clip;
    const char* message;
  };
  const Case cases[] = {
      {"end past the clip", {{"speech_end", 2.002}}, 2.0, "invalid speech bounds"},
      {"negative start", {{"speech_start", -0.1}}, 2.0, "invalid speech bounds"},
      {"empty speech", {{"speech_start", 1.0}, {"speech_end", 1.0}}, 2.0, "invalid speech bounds"},
      {"quality not a record", Json::array({0, 1}), 2.0, "invalid speech bounds"},
      {"boolean clip", Json(), true, "invalid finite number"},
      {"text clip", Json(), "2.0", "invalid finite number"},
      {"NaN clip", Json(), NaN, "invalid finite number"},
      {"infinite speech end", {{"speech_end", INF}}, 2.0, "invalid finite number"},
      {"text speech start", {{"speech_start", "0"}}, 2.0, "invalid finite number"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json row = unit(1, 10, 12, 1.0);
    // The table overrides both fields, and a null quality record is valid by itself, so in the
    // clip cases the clip length is the only thing wrong.
    row["actual_duration"] = c.clip;
    row["audio_quality"] = c.quality;
    // EXPECT_THROW would check only the type. The message tells a value that is no finite number
    // from numbers that contradict each other, so it is caught and compared here.
    try {
      spoken_bounds(row);
      ADD_FAILURE() << "accepted";
    } catch (const InvalidValue& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
  Json row = unit(1, 10, 12, 1.0);
  row.erase("actual_duration");
  // An absent field is reported differently from a bad value at this level. The planner turns both
  // into "INVALID_TIMELINE", as InvalidInputNamesEveryRow shows.
  EXPECT_THROW(spoken_bounds(row), MissingField);
}

TEST(DurationTimeline, Deviation) {
  struct Case {
    double clip;
    std::optional<std::string> expected;
  };
  // Target 2.0 s.
  const Case cases[] = {{1.4, "expand"}, {1.5, std::nullopt}, {2.0, std::nullopt},
                        {2.05, std::nullopt}, {2.06, "shorten"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.clip);
    EXPECT_EQ(deviation(unit(1, 10, 12, c.clip)), c.expected);
  }
  Json row = unit(1, 10, 12, 1.0);
  row["duration_match"].erase("target_seconds");
  EXPECT_THROW(deviation(row), MissingField);
  // The value false must not be read as a target of 0; it is refused like any other value that is
  // not a number.
  row["duration_match"]["target_seconds"] = false;
  EXPECT_THROW(deviation(row), InvalidValue);
}

TEST(DurationTimeline, SourceBounds) {
  struct Case {
    const char* name;
    Json row;
    Json activity;
    Json expected;
  };
  // Only the outer edges count: the first start 10.2 and the last end 13.9. The hole between 11
  // and 12 does not split or shorten the window.
  const Json words = Json::array({{{"start", 10.2}, {"end", 11}}, {{"start", 12}, {"end", 13.9}}});
  // Each source can only narrow the window. An existing match of [10.5, 15] on a row of [10, 14]
  // gives [10.5, 14]. Activity starting at 10.5 would move a word start of 10.2 by 0.3, so it
  // stops at 10.4, and the end goes from 13.9 to 13.7 instead of 13. Activity that merely touches
  // an edge, such as [14, 15], leaves even the basis unchanged. Sums like 10.2 + 0.2 stay
  // unevaluated in the table because a rounded literal could differ in the last bit.
  const Case cases[] = {
      {"row window", {{"start", 10}, {"end", 14}}, Json(),
       {{"start", 10.0}, {"end", 14.0}, {"target_seconds", 4.0}, {"basis", "asr"}, {"version", 6}}},
      {"subtitle origin", {{"start", 10}, {"end", 14}, {"subtitle_origin", true}}, Json(),
       {{"start", 10.0}, {"end", 14.0}, {"target_seconds", 4.0}, {"basis", "subtitle"}, {"version", 6}}},
      {"words narrow the window", {{"start", 10}, {"end", 14}, {"words", words}}, Json(),
       {{"start", 10.2}, {"end", 13.9}, {"target_seconds", 13.9 - 10.2}, {"basis", "asr_words"}, {"version", 6}}},
      {"existing match narrows and names the basis",
       {{"start", 10}, {"end", 14}, {"duration_match", {{"start", 10.5}, {"end", 15}, {"basis", "manual"}}}}, Json(),
       {{"start", 10.5}, {"end", 14.0}, {"target_seconds", 3.5}, {"basis", "manual"}, {"version", 6}}},
      {"activity without words snaps to the speech", {{"start", 10}, {"end", 14}},
       Json::parse("[[1, 2], [10.5, 11], [12, 13], [20, 21]]"),
       {{"start", 10.5}, {"end", 13.0}, {"target_seconds", 2.5}, {"basis", "asr_activity_checked"}, {"version", 6}}},
      {"activity with words moves at most 0.2 s", {{"start", 10}, {"end", 14}, {"words", words}},
       Json::parse("[[10.5, 11], [12, 13]]"),
       {{"start", 10.2 + 0.2}, {"end", 13.9 - 0.2}, {"target_seconds", (13.9 - 0.2) - (10.2 + 0.2)},
        {"basis", "asr_words_activity_checked"}, {"version", 6}}},
      {"activity outside the window is ignored", {{"start", 10}, {"end", 14}}, Json::parse("[[14, 15], [2, 10]]"),
       {{"start", 10.0}, {"end", 14.0}, {"target_seconds", 4.0}, {"basis", "asr"}, {"version", 6}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(source_bounds(c.row, c.activity), c.expected);
  }
}

TEST(DurationTimeline, SourceBoundsFailures) {
  struct Case {
    const char* name;
    Json row;
    Json activity;
    const char* message;
  };
  // Words from 15 to 16 in a row of [10, 14] narrow it to a start of 15 and an end of 14, so this
  // case ends in the same error as the empty window.
  const Case cases[] = {
      {"empty window", {{"start", 10}, {"end", 10}}, Json(), "invalid source bounds"},
      {"words outside the window", {{"start", 10}, {"end", 14}, {"words", {{{"start", 15}, {"end", 16}}}}}, Json(),
       "invalid source bounds"},
      {"boolean start", {{"start", false}, {"end", 14}}, Json(), "invalid finite number"},
      {"NaN end", {{"start", 10}, {"end", NaN}}, Json(), "invalid finite number"},
      {"text activity", {{"start", 10}, {"end", 14}}, Json::parse(R"([["10", 11]])"), "invalid finite number"},
      {"activity pair too short", {{"start", 10}, {"end", 14}}, Json::parse("[[10]]"), "invalid finite number"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      source_bounds(c.row, c.activity);
      ADD_FAILURE() << "accepted";
    } catch (const InvalidValue& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
  // Leaving out the activity argument is allowed, so the missing "end" is the only reason for this
  // failure.
  EXPECT_THROW(source_bounds(Json{{"start", 1}}), MissingField);
}

}  // namespace
}  // namespace dubloom::duration_timeline
