// The version-7 plan: every unit on its own source window, sped up to at most MAX_SPEED, the
// picture extended by exactly what is still missing.
#include "relaxed_timeline/relaxed_timeline.hpp"
#include "timeline/records.hpp"
#include "timeline/records.hpp"
#include "timeline/timeline.hpp"
#include "timeline/window_map.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <unordered_set>
#include <vector>

namespace dubloom::relaxed_timeline {

using timeline::InvalidValue;
using timeline::append_field;
using timeline::set_field;
using timeline::number_field;

// Infinity as the limit means an extension of any length is accepted. build_sections reports
// windows that form no valid map by returning nothing, and that becomes the exception callers rely
// on.
Json sections(double total, const Json& windows) {
  std::optional<Json> out = timeline::build_sections(total, windows, std::numeric_limits<double>::infinity());
  if (!out) throw InvalidValue("Invalid monotonic video map");
  return std::move(*out);
}

double mapped(double value, const Json& windows) { return timeline::retime_time(value, windows); }

namespace {

// What the first pass decides for one unit; the output times follow once the windows are known
// to form a valid map.
struct Placement {
  double start = 0.0;
  double end = 0.0;
  double length = 0.0;
  double speed = 0.0;
  double trim_start = 0.0;
  double trim_end = 0.0;
  std::size_t windows_so_far = 0;  // the windows of this unit and the ones before it
};

}  // namespace

// Works in two passes. The first checks each unit, settles its speed and collects the windows to
// extend; the second turns source times into output times, which needs the windows checked as a
// whole. A unit that breaks a rule throws, so no partial plan comes back.
Json plan(const Json& units, const Json& total_value) {
  const double total = timeline::to_double(total_value);
  if (!(std::isfinite(total) && total > 0.0) || !units.is_array() || units.empty())
    throw InvalidValue("Empty timeline");

  timeline::WindowMap map;
  std::vector<Placement> placements;
  placements.reserve(units.size());
  std::unordered_set<std::string> seen;
  double previous_end = 0.0;

  for (const auto& unit : units) {
    Placement p;
    const double start = number_field(unit, "start");
    const double given_end = number_field(unit, "end");
    // A unit that runs past the source is cut at its end: with a total of 60, an end of 60.4
    // becomes 60. One that starts at 60 or later then fails the start < end test.
    const double end = std::min(total, given_end);
    const double actual = number_field(unit, "actual_duration");
    std::string id = timeline::canonical_key(timeline::required_field(unit, "id"));
    // A NaN end would pass the clipping as the source duration; it is refused with the rest.
    const bool invalid = seen.count(id) > 0 || !std::isfinite(start) || std::isnan(given_end) ||
                         !std::isfinite(end) || !std::isfinite(actual) ||
                         !(0.0 <= start && start < end && end <= total) || actual <= 0.0;
    if (invalid) throw InvalidValue("Invalid audio unit");
    // Units must come in source order. One millisecond of overlap is tolerated for rounding: after
    // an end of 5.0, a start of 4.9995 passes and 4.998 is refused.
    if (start < previous_end - 0.001) throw InvalidValue("Overlapping source blocks");
    seen.insert(std::move(id));
    previous_end = end;

    const Json& quality = timeline::field_or_null(unit, "audio_quality");
    if (!quality.is_null() && !quality.is_object()) throw InvalidValue("Invalid spoken bounds");
    const double given_start = timeline::number_field_or(quality, "speech_start", 0.0);
    const double given_stop = timeline::number_field_or(quality, "speech_end", actual);
    // Bounds outside the clip are clamped to it, so -0.2 becomes 0. Both calls return their first
    // argument when the second is NaN, which is why the given values are tested for NaN below.
    const double trim_start = std::max(0.0, given_start);
    const double trim_end = std::min(actual, given_stop);
    if (std::isnan(given_start) || std::isnan(given_stop) || !std::isfinite(trim_start + trim_end) ||
        !(0.0 <= trim_start && trim_start < trim_end && trim_end <= actual))
      throw InvalidValue("Invalid spoken bounds");

    const double spoken = trim_end - trim_start;
    const double span = end - start;
    // A clip is never slowed, and the 0.001 floor keeps the divisor positive when the window is
    // shorter than GUARD. Example: 3.0 s spoken in a 2.5 s window needs 3.0 / 2.42 = 1.24, capped
    // at 1.15; it then lasts 2.609 s and lacks 2.609 + 0.08 - 2.5 = 0.189 s.
    const double speed = std::min(MAX_SPEED, std::max(1.0, spoken / std::max(0.001, span - GUARD)));
    const double length = spoken / speed;
    const double extra = std::max(0.0, (length + GUARD) - span);
    // Below the speed cap, length plus GUARD equals the span except for rounding; the threshold
    // keeps such residues from becoming windows.
    if (extra > 0.00000001) map.add(start, end, extra);

    p.start = start;
    p.end = end;
    p.length = length;
    p.speed = speed;
    p.trim_start = trim_start;
    p.trim_end = trim_end;
    // Taken after the unit's own window may have been added, so its deadline includes its own
    // extension.
    p.windows_so_far = map.size();
    placements.push_back(p);
  }

  Json windows = map.windows();
  // Called only for its exception; the sections themselves are dropped.
  sections(total, windows);

  Json planned_units = Json::array();
  double max_speed = placements.front().speed;
  for (std::size_t i = 0; i < placements.size(); ++i) {
    const Placement& p = placements[i];
    const double offset = map.at(p.start, p.windows_so_far);
    Json planned = timeline::copy_with_room(units[i], 8);
    set_field(planned, "source_start", p.start);
    set_field(planned, "source_end", p.end);
    set_field(planned, "start", offset);
    // The end is where the sound stops, the deadline below where the stretched window stops. In
    // the example above they lie GUARD apart.
    set_field(planned, "end", offset + p.length);
    set_field(planned, "speed", p.speed);
    set_field(planned, "deadline", map.at(p.end, p.windows_so_far));
    set_field(planned, "gap_before", 0.0);
    set_field(planned, "timing_group", units[i]["id"]);
    set_field(planned, "trim_audio_start", p.trim_start);
    set_field(planned, "trim_audio_end", p.trim_end);
    planned_units.push_back(std::move(planned));
    if (p.speed > max_speed) max_speed = p.speed;
  }

  const double output_duration = map.at(total);
  std::size_t preview_sections = 0;
  // Counts the windows whose picture grows by more than a quarter: 0.7 s on 2.5 s is 0.28 and
  // counts, 0.189 s is 0.076 and does not. One such window is enough for the warning below.
  for (std::size_t k = 0; k < map.size(); ++k)
    if (map.extra(k) / (map.end(k) - map.start(k)) > 0.25) ++preview_sections;

  Json quality_report = timeline::record_with_room(4);
  append_field(quality_report, "max_speed", max_speed);
  append_field(quality_report, "extension_seconds", output_duration - total);
  append_field(quality_report, "extended_sections", map.size());
  append_field(quality_report, "preview_sections", preview_sections);

  Json warnings = Json::array();
  if (preview_sections > 0) warnings.push_back("VIDEO_SLOWDOWN_PREVIEW");

  Json out = timeline::record_with_room(7);
  append_field(out, "timing_version", VERSION);
  append_field(out, "segments", units);
  append_field(out, "planned_segments", std::move(planned_units));
  append_field(out, "retiming", std::move(windows));
  append_field(out, "output_duration", output_duration);
  append_field(out, "quality_report", std::move(quality_report));
  append_field(out, "quality_warnings", std::move(warnings));
  return out;
}

}  // namespace dubloom::relaxed_timeline
