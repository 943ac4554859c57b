// Verification of the cloud's timing manifest against the downloaded clips.
#include "timing/verification.hpp"

#include "common/error.hpp"
#include "common/failure.hpp"
#include "duration_timeline/duration_timeline.hpp"
#include "relaxed_timeline/relaxed_timeline.hpp"
#include "timeline/timeline.hpp"

#include <cmath>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <unordered_set>

namespace dubloom::timing {

using timeline::field_or_null;
using timeline::find_field;
using timeline::is_finite_number;
using timeline::same_field;
using timeline::same_value;
using timeline::truthy;

namespace {

const char* const CODE = "INVALID_TIMELINE";

// Version 7.
const char* const FULL_PLAN_MISMATCH = "完整配音时间清单无效或下载音频不匹配";
// Versions 4 and 6.
const char* const VERSION_MISMATCH = "配音时间清单版本不匹配，请更新客户端";
const char* const INCOMPLETE = "配音清单不完整";
const char* const INVALID_WINDOWS = "局部视频时间清单无效";
const char* const DURATION_MISMATCH = "成片时长清单不一致";
const char* const MATCHED_PLAN_MISMATCH = "原声时长匹配清单无效，请重新获取配音结果";
const char* const INVALID_ENTRY = "配音时间清单无效";
const char* const INVALID_IDENTITY = "配音单元标识无效";
const char* const CLIP_MISMATCH = "下载音频与已验收配音不一致，请重新下载";
const char* const OVERLAP_OR_SPEED = "配音时间清单重叠或语速超限";
const char* const LENGTH_MISMATCH = "配音时长与语速不一致";

// A refusal of the version-7 or version-6 comparison, caught and turned into its message; its
// text says where the plans differ, for the diagnostic log.
struct Mismatch : std::runtime_error {
  using std::runtime_error::runtime_error;
};

std::string at_entry(const char* what, std::size_t i, const char* key) {
  return std::string(what) + " " + std::to_string(i) + " differs in " + key;
}

[[noreturn]] void refuse(const char* message) { throw ClientError(message, CODE); }
// The same refusal for a failure underneath, which the message then stands for; the failure
// goes with it as its cause.
[[noreturn]] void refuse_caught(const char* message) {
  // Must run inside a catch block, since std::current_exception is null elsewhere.
  throw ClientError(message, CODE, failure_cause(std::current_exception()));
}

// A manifest that is not an object matches no version, so verified_plan refuses it as a version
// mismatch.
bool version_is(const Json& manifest, int version) {
  return manifest.is_object() && same_value(field_or_null(manifest, "timing_version"), Json(version));
}

// Both values finite numbers, at most limit apart.
bool close(const Json& left, const Json& right, double limit) {
  // A missing field arrives as null and fails here, so callers need no separate check for
  // presence.
  if (!is_finite_number(left) || !is_finite_number(right)) return false;
  return std::fabs(left.get<double>() - right.get<double>()) <= limit;
}

// Returns a reference into the record, which must outlive it. The Mismatch thrown for anything but
// a list is meant for callers running under verified_plan's catch blocks.
const Json& list_field(const Json& record, const char* key) {
  const Json& value = field_or_null(record, key);
  if (!value.is_array()) throw Mismatch(std::string(key) + " is not a list");
  return value;
}

// The manifest entries with the downloaded units' "path".
Json with_paths(const Json& entries, const Json& units) {
  // Pairs entries and units by position, so both lists must have the same length; both version
  // paths compare the sizes before they get here.
  Json out = Json::array();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    Json entry = entries[i];
    entry["path"] = timeline::required_field(units[i], "path");
    out.push_back(std::move(entry));
  }
  return out;
}

Json verified(Json segments, const Json& retiming, Json output_duration) {
  Json out = Json::object();
  out["segments"] = std::move(segments);
  out["retiming"] = retiming;
  out["output_duration"] = std::move(output_duration);
  return out;
}

// Version 7: recompute the plan and compare within tolerances.
Json verified_full_plan(const Json& units, const Json& source_duration, const Json& manifest) {
  // The expected plan comes from the downloaded clips and their measured durations. The manifest
  // is then compared with it from coarse to fine: number of windows, output duration, each window,
  // then each segment.
  const Json expected = relaxed_timeline::plan(units, source_duration);
  const Json& windows = list_field(manifest, "retiming");
  const Json& expected_windows = expected["retiming"];
  if (windows.size() != expected_windows.size()) throw Mismatch("another number of retiming windows");
  if (!close(expected["output_duration"], field_or_null(manifest, "output_duration"), 0.01))
    throw Mismatch("another output duration");
  for (std::size_t k = 0; k < windows.size(); ++k)
    for (const char* key : {"start", "end", "extra_seconds"})
      if (!close(field_or_null(windows[k], key), field_or_null(expected_windows[k], key), 0.01))
        throw Mismatch(at_entry("retiming window", k, key));
  const Json& entries = list_field(manifest, "planned_segments");
  const Json& planned = expected["planned_segments"];
  // Equal sizes are needed before the loop below, which uses one index for the manifest's entries
  // and the recomputed segments, and before with_paths, which indexes the units.
  if (entries.size() != units.size() || planned.size() != units.size())
    throw Mismatch("another number of planned segments");
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const Json& entry = entries[i];
    if (!entry.is_object()) throw Mismatch("planned segment " + std::to_string(i) + " is not a record");
    // The truthy test comes first because two absent fields could otherwise count as equal, and an
    // entry without a digest or audio key would pass.
    for (const char* key : {"id", "text", "input_digest", "audio_key"})
      if (!truthy(field_or_null(entry, key)) || !same_field(entry, planned[i], key))
        throw Mismatch(at_entry("planned segment", i, key));
    // Times may differ by 0.03 here against 0.01 for the windows. A start of 2.00 against a
    // recomputed 2.02 passes, 2.05 does not.
    for (const char* key : {"start", "end", "speed", "deadline", "trim_audio_start", "trim_audio_end"})
      if (!close(field_or_null(entry, key), field_or_null(planned[i], key), 0.03))
        throw Mismatch(at_entry("planned segment", i, key));
  }
  // Once accepted, the manifest's own values are used, not the recomputed ones, which may differ
  // within the tolerances.
  return verified(with_paths(entries, units), windows, field_or_null(manifest, "output_duration"));
}

// Version 6: recompute with the clips as the cloud measured them; some values must agree
// exactly.
void check_matched_plan(const Json& units, const Json& source_duration, const Json& entries, const Json& windows) {
  Json rows = Json::array();
  for (std::size_t i = 0; i < units.size(); ++i) {
    if (!units[i].is_object()) throw Mismatch("unit " + std::to_string(i) + " is not a record");
    Json row = units[i];
    // The duration measured here may differ slightly from the one in the manifest, and the windows
    // below must match exactly, so the plan is recomputed from the manifest's figure. check_units
    // later holds that figure to within 0.03 s of the clip on disk. Entries and units have equal
    // length by now.
    row["actual_duration"] = timeline::required_field(entries[i], "actual_duration");
    rows.push_back(std::move(row));
  }
  const Json plan = duration_timeline::matched_plan(rows, source_duration);
  const Json& recomputed_windows = plan["retiming"];
  if (!same_value(recomputed_windows, windows)) throw Mismatch("other retiming windows");
  const Json& recomputed = plan["segments"];
  if (recomputed.size() != entries.size()) throw Mismatch("another number of planned segments");
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const Json& entry = entries[i];
    const Json& unit = recomputed[i];
    // These fields are compared without tolerance, unlike the times below.
    for (const char* key : {"duration_match", "timing_group", "timing_validation"})
      if (!same_field(entry, unit, key)) throw Mismatch(at_entry("planned segment", i, key));
    for (const char* key : {"start", "end", "speed", "deadline", "gap_before", "trim_audio_start", "trim_audio_end"}) {
      const Json& value = field_or_null(entry, key);
      // The comparison is written as a negated `<=` so that NaN, for which every ordered
      // comparison is false, is refused.
      if (!value.is_number() || !(std::fabs(value.get<double>() - timeline::number_field(unit, key)) <= 0.001))
        throw Mismatch(at_entry("planned segment", i, key));
    }
  }
}

// The unit-by-unit invariants of versions 4 and 6.
void check_units(const Json& units, const Json& entries, double output_duration, bool version6) {
  // Version 4 never plays a clip slower than recorded; version 6 may, down to MIN_SPEED.
  const double lowest_speed = version6 ? duration_timeline::MIN_SPEED : 1.0;
  std::unordered_set<std::string> seen;
  double previous_end = 0.0;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const Json& unit = units[i];
    const Json& entry = entries[i];
    if (!unit.is_object() || !entry.is_object()) refuse(INVALID_ENTRY);
    // Each number is checked before the unguarded reads below, so a missing, null or non-finite
    // field ends in a refusal.
    for (const char* key : {"start", "end", "speed", "deadline", "gap_before", "actual_duration"})
      if (!is_finite_number(field_or_null(entry, key))) refuse(INVALID_ENTRY);
    if (!is_finite_number(field_or_null(unit, "actual_duration"))) refuse(INVALID_ENTRY);

    const Json& id = field_or_null(entry, "id");
    // insert().second is false for an id already seen, so duplicates are refused together with
    // malformed ids and entries without a timing group.
    if (!timeline::is_identity(id) || !seen.insert(timeline::canonical_key(id)).second ||
        !timeline::has_field(entry, "timing_group"))
      refuse(INVALID_IDENTITY);

    const double start = entry["start"].get<double>();
    const double end = entry["end"].get<double>();
    const double speed = entry["speed"].get<double>();
    const double deadline = entry["deadline"].get<double>();
    const double gap_before = entry["gap_before"].get<double>();
    const double planned_actual = entry["actual_duration"].get<double>();
    const double actual = unit["actual_duration"].get<double>();

    // Ties the downloaded file to the entry by id, digest, audio key and text, and by a duration
    // within 0.03 s. Digest and key must also be non-empty, so two missing values do not count as
    // a match.
    const bool same_clip = same_field(unit, entry, "id") && truthy(field_or_null(unit, "input_digest")) &&
                           same_field(unit, entry, "input_digest") && truthy(field_or_null(entry, "audio_key")) &&
                           same_field(entry, unit, "audio_key") && same_field(unit, entry, "text") &&
                           std::fabs(planned_actual - actual) <= 0.03;
    if (!same_clip) refuse(CLIP_MISMATCH);

    // Each clip starts no earlier than the previous end, ends by its deadline, and has a deadline
    // within the output, each with a millisecond of slack for rounding. With a previous end of
    // 3.0, a start of 2.9995 passes and 2.99 is refused.
    const bool in_order = previous_end - 0.001 <= start && start < end && end <= deadline + 0.001 &&
                          deadline <= output_duration + 0.001 && lowest_speed <= speed &&
                          speed <= timeline::MAX_SPEED + 0.001 && gap_before >= 0.0 && actual > 0.0;
    if (!in_order) refuse(OVERLAP_OR_SPEED);

    // Version 6 compares only the spoken length from spoken_bounds; version 4 compares the whole
    // clip.
    const double spoken = version6 ? std::get<2>(duration_timeline::spoken_bounds(unit)) : actual;
    // The slot times the speed must give back the recorded length. A slot from 1.0 to 3.0 at speed
    // 1.2 holds 2.4 s: a clip of 2.42 s passes, one of 2.45 s is refused.
    if (!(std::fabs((end - start) * speed - spoken) <= 0.03)) refuse(LENGTH_MISMATCH);
    previous_end = end;
  }
}

}  // namespace

Json verified_plan(const Json& units, const Json& source_duration, const Json& manifest) {
  if (version_is(manifest, relaxed_timeline::VERSION)) {
    try {
      // Version 7 is settled entirely here. Every failure, whether a mismatch or an exception from
      // the planner, leaves with the same message and its cause.
      return verified_full_plan(units, source_duration, manifest);
    } catch (...) {
      refuse_caught(FULL_PLAN_MISMATCH);
    }
  }

  const bool version6 = version_is(manifest, duration_timeline::VERSION);
  if (!version6 && !version_is(manifest, timeline::TIMING_VERSION)) refuse(VERSION_MISMATCH);

  // The sizes must agree before the later steps, which index units and entries by the same
  // position.
  const Json& entries = field_or_null(manifest, "planned_segments");
  const Json& windows = field_or_null(manifest, "retiming");
  if (!entries.is_array() || !windows.is_array() || !units.is_array() || entries.size() != units.size())
    refuse(INCOMPLETE);

  double output_duration = 0.0;
  double reported = 0.0;
  try {
    const double source = timeline::to_double(source_duration);
    // The returned sections are not needed; the call matters only for the exception it may throw
    // on the windows.
    timeline::retiming_sections(source, windows);
    output_duration = timeline::retime_time(source, windows);
    // A missing duration counts as 0.0 and then fails the comparison below for any output longer
    // than 0.02 s. An explicit null is refused on its own.
    reported = timeline::number_field_or(manifest, "output_duration", 0.0);
    if (timeline::has_field(manifest, "output_duration") && manifest["output_duration"].is_null())
      throw timeline::InvalidValue("output duration is null");
    if (!std::isfinite(reported)) throw timeline::InvalidValue("output duration is not finite");
    // Limits how much the windows may lengthen the picture beyond the source; the negated form
    // also refuses NaN.
    if (!(output_duration - source <= timeline::total_extension_cap(source) + 0.001))
      throw timeline::InvalidValue("extension above the cap");
  } catch (...) {
    refuse_caught(INVALID_WINDOWS);
  }
  if (std::fabs(output_duration - reported) > 0.02) refuse(DURATION_MISMATCH);

  // Runs before check_units, so a version-6 plan that differs from the recomputed one gets the
  // matched-plan message even where a single entry would also fail there.
  if (version6) {
    try {
      check_matched_plan(units, source_duration, entries, windows);
    } catch (...) {
      refuse_caught(MATCHED_PLAN_MISMATCH);
    }
  }

  check_units(units, entries, output_duration, version6);
  // The duration returned is the one computed from the windows, not the manifest's, which may
  // differ by up to 0.02. Version 7 returns the manifest's figure.
  return verified(with_paths(entries, units), windows, output_duration);
}

}  // namespace dubloom::timing
