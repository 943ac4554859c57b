// Version-7 timing plans: the relaxed full-track timeline.
//
// Every unit plays in full on its own source window. A clip longer than its window less GUARD
// is sped up to at most MAX_SPEED; if that is not enough the picture is extended over the
// unit's source window by exactly the time still missing (no cap). One mapping of source time
// onto output time serves subtitles, picture and background alike.
//
// Pure functions: no I/O, no state, inputs never modified; planned records are copies of the
// input records with "start"/"end" replaced and the planned fields appended. Failures are
// timeline::InvalidValue with the texts named below, timeline::MissingField for an absent
// required field, and timeline::InvalidValue for a value that cannot be read as a number.
#pragma once

#include "common/json.hpp"
#include "timeline/errors.hpp"

namespace dubloom::relaxed_timeline {

inline constexpr int VERSION = 7;          // "timing_version" of the plans made here
inline constexpr double MAX_SPEED = 1.15;  // highest speed of a unit
inline constexpr double GUARD = 0.08;      // seconds kept free at the end of each unit's window

// The retiming sections covering [0, total]: the windows in order, with unextended sections
// ("extra_seconds" 0.0) before, between and after them. Any extra above 0 is accepted; an
// invalid window fails with InvalidValue "Invalid monotonic video map".
Json sections(double total, const Json& windows);

// Output time of a source time over retiming windows (the same mapping as
// timeline::retime_time).
double mapped(double value, const Json& windows);

// The version-7 plan record:
// {"timing_version": 7, "segments", "planned_segments", "retiming", "output_duration",
//  "quality_report", "quality_warnings"}. total is the source duration (any JSON value, read
// as a double). Fails with InvalidValue "Empty timeline", "Invalid audio unit",
// "Overlapping source blocks", "Invalid spoken bounds" or "Invalid monotonic video map";
// MissingField for a unit without "id", "start", "end" or "actual_duration".
Json plan(const Json& units, const Json& total);

// Subtitle pages inside each semantic block's played time, from the planned units as played.
Json subtitles(const Json& planned);

}  // namespace dubloom::relaxed_timeline
