// Version-6 timing plans: duration-matched groups.
//
// Each unit keeps its immutable source window ("duration_match"). Units form groups: the
// fixed groups of a cloud plan (every unit carries "timing_plan_id") or one group per unit.
// Inside a group the clips play one after the other at one group speed between MIN_SPEED and
// timeline::MAX_SPEED, the group's source pauses stretched along, every unit starting within
// MAX_START_SHIFT of its stretched source anchor. Where a group does not fit, the picture is
// extended over the group's source window (at most MAX_LOCAL_RATIO of its span and 1 s, all
// groups together at most the total extension cap); room left under the cap is shared out so
// that groups reach PREFERRED_SPEED.
//
// Pure functions of their arguments: no I/O, no state, inputs never modified. Output records
// are copies of the input records with the planned fields appended. The arithmetic is
// IEEE-754 double in the written order of operations, sums from zero left to right: the cloud
// runs the same code and the verification compares some values bit for bit.
//
// Number rule: where a value must be a number it must be a JSON integer or double (not a
// boolean, not a text) and finite; otherwise timeline::InvalidValue("invalid finite number").
#pragma once

#include "common/json.hpp"
#include "timeline/errors.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace dubloom::duration_timeline {

inline constexpr int VERSION = 6;                  // "timing_version" of the plans made here
inline constexpr double SHORT_TOLERANCE = 0.5;     // seconds of a slot that may stay empty
inline constexpr double LONG_TOLERANCE = 0.05;     // borrowed seconds that still count as comfortable
inline constexpr double MAX_LOCAL_RATIO = 0.15;    // largest group extension as a share of its span
inline constexpr double AUDIO_FIT_GUARD = 0.04;    // seconds kept free at a sped-up group's end
inline constexpr double MIN_SPEED = 0.95;          // slow-down limit
inline constexpr double PREFERRED_SPEED = 1.2;     // comfortable speed
inline constexpr double MAX_START_SHIFT = 2.0;     // largest distance of a start from its anchor

// A "duration_match" record for a row: {"start", "end", "target_seconds", "basis", "version"}.
// The row's "start"/"end" narrowed by its word timings, by an existing "duration_match" and by
// the speech activity intervals (a JSON list of [start, end] pairs, or null for none).
// Fails with InvalidValue "invalid source bounds" / "invalid finite number", MissingField
// when "start" or "end" (or a word's or the record's bound) is absent.
Json source_bounds(const Json& row, const Json& activity = Json());

// (speech start, speech end, spoken length) inside the row's clip, from "actual_duration" and
// the optional "audio_quality". Fails with InvalidValue "invalid speech bounds" /
// "invalid finite number", MissingField without "actual_duration".
std::tuple<double, double, double> spoken_bounds(const Json& row);

// A quick hint for one ungrouped unit: "expand", "shorten" or nullopt (null).
std::optional<std::string> deviation(const Json& row);

// The full diagnostic report over every unit:
// {"valid", "error_code", "units", "groups", "plan", "extension_limit_seconds",
//  "extension_seconds"}; "plan" is {"segments", "retiming", "output_duration",
// "timing_version": 6}. total is the source duration (any JSON value; it must be a number
// above 0). Fails only with PlanningError "INVALID_TIMELINE" naming all rows.
Json inspect_plan(const Json& rows, const Json& total);

// The report's plan when every unit is accepted. Otherwise PlanningError of the report's
// "error_code" naming the refused input rows, with the report attached; invalid input fails
// as inspect_plan does.
Json matched_plan(const Json& rows, const Json& total);

// ---- The building blocks of the planner, exposed for tests and the cross-check tool. ----

// One group of units, as validated.
struct MatchedGroup {
  Json id;                          // "window_id" of a fixed plan, else the unit's "id"
  std::vector<const Json*> rows;    // the group's timing segments, in order (borrowed)
  double start = 0.0;               // first row's "duration_match" start
  double end = 0.0;                 // last row's "duration_match" end
  std::vector<double> gaps;         // right start − left end, for adjacent rows
  double borrowed = 0.0;            // seconds the group may run past its end
  std::vector<double> spoken;       // each row's spoken length
  double span = 0.0;                // end − start
  double source_speech_seconds = 0.0;  // (end − start) − Σ gaps
  // Read once during validation:
  std::vector<double> source_starts;   // each row's "duration_match" start
  std::vector<double> speech_starts;   // each row's speech start inside its clip
  std::vector<double> speech_ends;     // each row's speech end inside its clip
  std::vector<std::size_t> positions;  // each row's position in the input list
};

// Placement of one unit relative to the group start, on the group's stretched timeline.
struct PlacementItem {
  double start = 0.0;
  double end = 0.0;
  double gap_before = 0.0;
  double anchor = 0.0;
  double source_pause_before = 0.0;
};

// The matched groups of the rows, or PlanningError "INVALID_TIMELINE" naming all rows.
// The groups point into rows, which must outlive them.
std::vector<MatchedGroup> _validated_groups(const Json& rows, const Json& total);
std::vector<MatchedGroup> _validated_groups(Json&& rows, const Json& total) = delete;  // would dangle

std::vector<PlacementItem> _placement(const MatchedGroup& group, double speed, double extra);
bool _fits(const MatchedGroup& group, double speed, double extra);
double _required_extension(const MatchedGroup& group, double speed);

}  // namespace dubloom::duration_timeline
