// Placement, fit and extension search of one group, and the whole-plan inspection.
#include "duration_timeline/duration_timeline.hpp"
#include "duration_timeline/reading.hpp"
#include "timeline/records.hpp"
#include "timeline/window_map.hpp"
#include "timeline/records.hpp"
#include "timeline/timeline.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

namespace dubloom::duration_timeline {

using timeline::copy_with_room;
using timeline::record_with_room;
using timeline::append_field;
using timeline::set_field;
using timeline::required_field;
using timeline::WindowMap;

namespace {

// Walks the group's placement at a speed with an extension, handing each item to visit.
template <class Visit>
void place(const MatchedGroup& group, double speed, double extra, Visit&& visit) {
  // The extension stretches the group evenly: source pauses and anchors both grow by this factor.
  // With a span of 10 and an extra of 0.5 it is 1.05, so a source gap of 0.4 becomes 0.42.
  const double scale = 1 + extra / group.span;
  double cursor = 0.0;
  for (std::size_t i = 0; i < group.rows.size(); ++i) {
    PlacementItem item;
    const double pause = i == 0 ? 0.0 : group.gaps[i - 1] * scale;
    item.anchor = (group.source_starts[i] - group.start) * scale;
    // An item follows the previous one after its scaled pause, but is held back when that would
    // put it more than MAX_START_SHIFT before its anchor. Running late is not corrected here;
    // fit() rejects it.
    item.start = std::max(cursor + pause, item.anchor - MAX_START_SHIFT);
    item.end = item.start + group.spoken[i] / speed;
    // The silence really left before the item. It exceeds the source pause when the anchor bound
    // delayed the start, and stays 0 for the first item even if that one starts after 0.
    item.gap_before = i == 0 ? 0.0 : item.start - cursor;
    item.source_pause_before = pause;
    cursor = item.end;
    visit(item);
  }
}

// The outcome of one trial placement, kept without storing its items because the searches below
// run many of them.
struct Fit {
  bool fits = false;
  double last_end = 0.0;  // end of the group's last item
};

Fit fit(const MatchedGroup& group, double speed, double extra) {
  Fit out;
  bool anchored = true;
  place(group, speed, extra, [&](const PlacementItem& item) {
    // Only lateness needs a test, since place() already bounds how early an item starts. The 0.001
    // absorbs rounding.
    if (item.start - item.anchor > MAX_START_SHIFT + 0.001) anchored = false;
    out.last_end = item.end;
  });
  // Any speed-up reserves AUDIO_FIT_GUARD seconds at the end of the room; natural and slowed
  // speech may use the room in full.
  const double guard = speed > 1.00000001 ? AUDIO_FIT_GUARD : 0.0;
  // Borrowed time counts as room after the extended slot, so a group can fit while ending past its
  // own span.
  out.fits = out.last_end <= (((group.span + extra) + group.borrowed) - guard) + 0.00000001 && anchored;
  return out;
}

// The group speed at an extension: 1.0 when the group fits there and fills its slot; slowed
// down towards MIN_SPEED when it leaves more than SHORT_TOLERANCE empty; otherwise the lowest
// speed up to MAX_SPEED at which it fits (MAX_SPEED when none does).
double group_speed(const MatchedGroup& group, double extra) {
  const Fit natural = fit(group, 1.0, extra);
  if (natural.fits) {
    // Measured against the slot without borrowed time, so it is negative when the group ends in
    // borrowed time, and the speed then stays 1.0.
    const double shortfall = (group.span + extra) - natural.last_end;
    if (!(shortfall > SHORT_TOLERANCE + 0.001)) return 1.0;
    // Bisection in which high is always a speed that fits and ends within the slot, starting from
    // the 1.0 just tested. A trial that runs into borrowed time counts as too slow: slowing down
    // may fill the slot but not borrow.
    double low = MIN_SPEED;
    double high = 1.0;
    for (int step = 0; step < 40; ++step) {
      const double middle = (low + high) / 2;
      const Fit trial = fit(group, middle, extra);
      if (!trial.fits || trial.last_end > group.span + extra)
        low = middle;
      else
        high = middle;
    }
    return high;
  }
  double low = 1.0;
  // MAX_SPEED is not tested here. high moves only to speeds that fit, so if none does it is
  // returned unchanged, and inspect_plan finds the failure through its own check at MAX_SPEED.
  double high = timeline::MAX_SPEED;
  for (int step = 0; step < 40; ++step) {
    const double middle = (low + high) / 2;
    if (fit(group, middle, extra).fits)
      high = middle;
    else
      low = middle;
  }
  return high;
}

// One group's extension figures in seconds: the local limit, the needs at MAX_SPEED and at
// PREFERRED_SPEED, and the amount granted.
struct Extensions {
  double cap = 0.0;
  double required = 0.0;
  double preferred = 0.0;
  double extra = 0.0;
};

// Each group's extension: its need at MAX_SPEED within its local cap, scaled down together
// when the needs exceed the total cap, else topped up towards the need at PREFERRED_SPEED
// from what is left under the total cap.
std::vector<Extensions> allocate(const std::vector<MatchedGroup>& groups, double total_cap) {
  std::vector<Extensions> out(groups.size());
  std::vector<double> extras(groups.size());
  for (std::size_t g = 0; g < groups.size(); ++g) {
    Extensions& e = out[g];
    e.cap = std::min(1.0, groups[g].span * MAX_LOCAL_RATIO);
    e.required = _required_extension(groups[g], timeline::MAX_SPEED);
    e.preferred = _required_extension(groups[g], PREFERRED_SPEED);
    // A need above the cap is cut to the cap, so such a group still fails the fit at MAX_SPEED and
    // is refused later.
    e.extra = std::min(e.cap, e.required);
    extras[g] = e.extra;
  }
  const double required_sum = _sum(extras);
  if (required_sum > total_cap) {
    // With needs of 1, 1 and 0.5 and a total cap of 2, the factor is 0.8 and the grants become
    // 0.8, 0.8 and 0.4. Each cut group may then no longer fit at MAX_SPEED.
    const double factor = total_cap / required_sum;
    for (Extensions& e : out) e.extra = e.extra * factor;
    return out;
  }
  const double remaining = total_cap - required_sum;
  std::vector<double> desires(groups.size());
  for (std::size_t g = 0; g < groups.size(); ++g)
    desires[g] = std::max(0.0, std::min(out[g].cap, out[g].preferred) - out[g].extra);
  const double desire_sum = _sum(desires);
  // The top-up shares what is left in proportion to the desires and never exceeds them. With 1.0
  // left and desires of 1.5 and 0.5 the factor is 0.5, giving 0.75 and 0.25. The test on
  // desire_sum avoids dividing by zero.
  const double factor = desire_sum > 0 ? std::min(1.0, remaining / desire_sum) : 0.0;
  for (std::size_t g = 0; g < groups.size(); ++g) out[g].extra = out[g].extra + desires[g] * factor;
  return out;
}

// A null pointer becomes a JSON null, so the field is still present in the record.
Json nullable_text(const char* text) { return text ? Json(text) : Json(); }

}  // namespace

// Items come in row order, one per row, and their times count from the group's start; inspect_plan
// relies on both.
std::vector<PlacementItem> _placement(const MatchedGroup& group, double speed, double extra) {
  std::vector<PlacementItem> items;
  items.reserve(group.rows.size());
  place(group, speed, extra, [&](const PlacementItem& item) { items.push_back(item); });
  return items;
}

bool _fits(const MatchedGroup& group, double speed, double extra) { return fit(group, speed, extra).fits; }

// Searches for the extension by trial, because extending also stretches the pauses and anchors and
// so does not simply add free room.
double _required_extension(const MatchedGroup& group, double speed) {
  if (_fits(group, speed, 0.0)) return 0.0;
  double low = 0.0;
  double high = std::max(1.0, group.span);
  // placeholder
  const double ceiling = std::max(60.0, group.span * 10);
  while (high < ceiling && !_fits(group, speed, high)) high = high * 2;
  // Nothing tried was enough, so the last value stands for the need. For a span of 4 the trials go
  // 4, 8, 16, 32, 64 and stop there, past the ceiling of 60. allocate() then cuts it to the local
  // cap.
  if (!_fits(group, speed, high)) return high;
  for (int step = 0; step < 48; ++step) {
    const double middle = (low + high) / 2;
    if (_fits(group, speed, middle))
      high = middle;
    else
      low = middle;
  }
  // Rounds up to whole milliseconds. Taking off the tiny amount first keeps a search remainder
  // from costing an extra one: 0.2500000001 gives 0.25, not 0.251.
  return std::ceil(std::max(0.0, high - 0.00000001) * 1000) / 1000;
}

// Shares out the extensions first, since a group's output position depends on them, then places
// each group and writes its units, planned segments and report. Refusals are recorded in the
// result, not thrown.
Json inspect_plan(const Json& rows, const Json& total) {
  const std::vector<MatchedGroup> groups = _validated_groups(rows, total);
  const double source_duration = total.get<double>();
  const double total_cap = timeline::total_extension_cap(source_duration);
  const std::vector<Extensions> extensions = allocate(groups, total_cap);

  // Groups with practically no extension get no window, so the list holds only stretches that
  // really change the timing.
  WindowMap map;
  for (std::size_t g = 0; g < groups.size(); ++g)
    if (extensions[g].extra > 0.00000001) map.add(groups[g].start, groups[g].end, extensions[g].extra);
  Json windows = map.windows();

  Json units = Json::array();
  Json segments = Json::array();
  Json group_reports = Json::array();
  bool any_refused = false;
  bool any_too_long = false;

  for (std::size_t g = 0; g < groups.size(); ++g) {
    const MatchedGroup& group = groups[g];
    const Extensions& ext = extensions[g];
    const double extra = ext.extra;
    // Acceptance depends on whether the group can fit at MAX_SPEED, not on the speed chosen next.
    const bool hard_fit = _fits(group, timeline::MAX_SPEED, extra);
    const double speed = group_speed(group, extra);
    const std::vector<PlacementItem> local = _placement(group, speed, extra);
    // Placement times count from the group's start; this offset moves them onto the output
    // timeline, including the extensions of earlier groups.
    const double offset = map.at(group.start);
    const double final_end = group.span + extra;
    const double deadline = (offset + final_end) + group.borrowed;
    const double total_spoken = _sum(group.spoken);
    // Only the part of the last item beyond the extended slot is borrowed: a span of 5, an extra
    // of 0.2 and an end at 5.5 give 0.3.
    const double used_borrow = std::max(0.0, local.back().end - final_end);
    // These conditions do not refuse a group. They only make its units ask for shorter speech.
    const bool preferred_issue = speed > PREFERRED_SPEED + 0.001 || extra > 0.00000001 ||
                                 used_borrow > LONG_TOLERANCE + 0.001;

    bool group_accepted = true;
    Json member_ids = Json::array();
    for (std::size_t i = 0; i < group.rows.size(); ++i) {
      const Json& row = *group.rows[i];
      const PlacementItem& item = local[i];
      const double spoken = group.spoken[i];
      // The slot ends where the next item's source pause begins, so only silence beyond that pause
      // counts as shortfall. If this item ends at 2.0 and the next starts at 3.0 after a pause of
      // 0.3, the slot ends at 2.7 and the shortfall is 0.7.
      const double slot_end =
          i + 1 < local.size() ? local[i + 1].start - local[i + 1].source_pause_before : final_end;
      const double shortfall = std::max(0.0, slot_end - item.end);
      const bool too_short = shortfall > SHORT_TOLERANCE + 0.001;
      const bool accepted = hard_fit && !too_short;
      // Too short wins over too long, and an accepted unit can still carry "shorten" when only the
      // preferred limits are missed.
      const char* direction = too_short ? "expand" : (!hard_fit || preferred_issue) ? "shorten" : nullptr;
      // Group-wide budgets are split by each unit's part of the spoken time: 2 of 8 spoken seconds
      // against 6 source seconds give a target of 1.5.
      const double share = spoken / total_spoken;
      double target = group.source_speech_seconds * share;
      // A short unit must at least fill its slot, even where its share of the source speech is
      // less.
      if (too_short) target = std::max(target, slot_end - item.start);
      // The longest speech for this unit at MAX_SPEED: the stretched source speech plus borrowed
      // time, less the guard, times its share. The floor keeps the budget positive when the guard
      // uses up the room.
      const double maximum = std::max(
          0.001, ((((group.source_speech_seconds * (1 + extra / group.span)) + group.borrowed) -
                   AUDIO_FIT_GUARD) *
                  timeline::MAX_SPEED) *
                     share);
      const char* error_code = accepted ? nullptr : too_short ? "SPEECH_TOO_SHORT" : "SPEECH_TOO_LONG";
      const Json& match = required_field(row, "duration_match");

      // The room equals the number of fields appended below; raise it when adding one, or the
      // record grows and copies its values.
      Json unit = record_with_room(24);
      append_field(unit, "id", required_field(row, "id"));
      append_field(unit, "group_id", group.id);
      append_field(unit, "group_budget_seconds", group.source_speech_seconds);
      append_field(unit, "group_actual_speech_seconds", total_spoken);
      append_field(unit, "source_start", required_field(match, "start"));
      append_field(unit, "source_end", required_field(match, "end"));
      append_field(unit, "source_target_seconds", required_field(match, "target_seconds"));
      append_field(unit, "target_seconds", target);
      append_field(unit, "actual_speech_seconds", spoken);
      append_field(unit, "placed_seconds", spoken / speed);
      append_field(unit, "speed", speed);
      append_field(unit, "shortfall_seconds", shortfall);
      append_field(unit, "required_extension_seconds", ext.required);
      append_field(unit, "allowed_extension_seconds", extra);
      append_field(unit, "local_extension_limit_seconds", ext.cap);
      append_field(unit, "borrowed_seconds", used_borrow * share);
      append_field(unit, "available_borrowed_seconds", group.borrowed * share);
      append_field(unit, "accepted", accepted);
      append_field(unit, "direction", nullable_text(direction));
      append_field(unit, "requires_optimization", direction != nullptr);
      append_field(unit, "minimum_duration_seconds", std::max(0.0, target - SHORT_TOLERANCE));
      append_field(unit, "preferred_duration_budget_seconds", target * PREFERRED_SPEED);
      append_field(unit, "maximum_duration_budget_seconds", maximum);
      append_field(unit, "error_code", nullable_text(error_code));

      // The row may already hold some of these nine keys, so set_field replaces them rather than
      // adding a second entry.
      Json planned = copy_with_room(row, 9);
      set_field(planned, "start", offset + item.start);
      set_field(planned, "end", offset + item.end);
      set_field(planned, "speed", speed);
      set_field(planned, "deadline", deadline);
      set_field(planned, "timing_group", group.id);
      set_field(planned, "gap_before", item.gap_before);
      set_field(planned, "trim_audio_start", group.speech_starts[i]);
      set_field(planned, "trim_audio_end", group.speech_ends[i]);
      // The unit is copied here and moved into units further down, so this must come first.
      set_field(planned, "timing_validation", unit);

      group_accepted = group_accepted && accepted;
      any_refused = any_refused || !accepted;
      // Tracked apart from any_refused because too long takes precedence in the overall error
      // code.
      any_too_long = any_too_long || (!accepted && !too_short);
      member_ids.push_back(required_field(row, "id"));
      units.push_back(std::move(unit));
      segments.push_back(std::move(planned));
    }

    Json report = record_with_room(10);
    append_field(report, "id", group.id);
    append_field(report, "member_ids", std::move(member_ids));
    append_field(report, "source_start", group.start);
    append_field(report, "source_end", group.end);
    append_field(report, "accepted", group_accepted);
    append_field(report, "actual_speech_seconds", total_spoken);
    append_field(report, "speed", speed);
    append_field(report, "required_extension_seconds", ext.required);
    append_field(report, "allowed_extension_seconds", extra);
    append_field(report, "local_extension_limit_seconds", ext.cap);
    group_reports.push_back(std::move(report));
  }

  // The windows are summed and used for the output duration before they are moved into the plan.
  double extension_seconds = 0.0;
  for (const auto& window : windows) extension_seconds = extension_seconds + window["extra_seconds"].get<double>();

  const double output_duration = timeline::retime_time(source_duration, windows);
  Json plan = record_with_room(4);
  append_field(plan, "segments", std::move(segments));
  append_field(plan, "retiming", std::move(windows));
  append_field(plan, "output_duration", output_duration);
  append_field(plan, "timing_version", VERSION);

  Json out = record_with_room(7);
  append_field(out, "valid", !any_refused);
  append_field(out, "error_code",
         nullable_text(any_too_long ? "SPEECH_TOO_LONG" : any_refused ? "SPEECH_TOO_SHORT" : nullptr));
  append_field(out, "units", std::move(units));
  append_field(out, "groups", std::move(group_reports));
  append_field(out, "plan", std::move(plan));
  append_field(out, "extension_limit_seconds", total_cap);
  append_field(out, "extension_seconds", extension_seconds);
  return out;
}

// Returns only the plan when every unit was accepted; otherwise throws a PlanningError carrying
// the refused rows and the full report.
Json matched_plan(const Json& rows, const Json& total) {
  Json report = inspect_plan(rows, total);
  if (report["valid"].get<bool>()) return std::move(report["plan"]);
  Json refused = Json::array();
  // Units are matched to rows by index, which needs the groups to cover the rows in input order.
  // This reference points into the report, so the report is moved only after the loop.
  const Json& units = report["units"];
  for (std::size_t i = 0; i < units.size(); ++i)
    if (!units[i]["accepted"].get<bool>()) refused.push_back(rows[i]);
  timeline::PlanningError failure(report["error_code"].get<std::string>(), std::move(refused));
  failure.set_report(std::move(report));
  throw failure;
}

}  // namespace dubloom::duration_timeline
