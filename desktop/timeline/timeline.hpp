// Version-4 timing plans and the time mapping shared by every plan version.
//
// Everything here is a pure function of its arguments: no I/O, no state, inputs are never
// modified. Output records are copies of input records with the planned fields set (new keys
// after the existing ones), every other field passed through unchanged. The arithmetic is
// IEEE-754 double, each operation rounded on its own in the written order, sums left to right
// from zero: the cloud runs the same algorithms and some results are compared bit for bit.
#pragma once

#include "common/json.hpp"
#include "timeline/errors.hpp"
#include "timeline/records.hpp"
#include "timeline/window_map.hpp"

#include <optional>

namespace dubloom::timeline {

inline constexpr double MAX_SPEED = 1.4;            // highest speed of a version-4 group
inline constexpr double ACCEPT_SPEED = 1.2;         // speed up to which a group is comfortable
inline constexpr double GAP_TOLERANCE = 1.5;        // a pause this long separates groups
inline constexpr int MAX_GROUP_SIZE = 5;            // most units in one time-pressure group
inline constexpr double SAFETY = 0.1;               // seconds kept free at a group's end
inline constexpr double MIN_LOCAL_EXTENSION = 0.5;  // smallest local picture extension
inline constexpr double MAX_LOCAL_EXTENSION = 1.0;  // largest extension of one window
inline constexpr int TIMING_VERSION = 4;            // version of the plans made here
inline constexpr double MAX_EXTENSION_RATIO = 0.01; // total extension as a share of the source
inline constexpr double MAX_TOTAL_EXTENSION = 10.0; // ceiling of the total extension, seconds

// The total extension cap of a source duration:
// max(1.0, min(MAX_TOTAL_EXTENSION, total × MAX_EXTENSION_RATIO)).
double total_extension_cap(double total);

// Output time of a source time over retiming windows ({"start", "end", "extra_seconds"}):
// value + Σ extra × min(1, max(0, (value − start) ÷ (end − start))), the sum from zero in
// window order. Does not validate the windows (callers pass accepted or freshly made ones).
double retime_time(double value, const Json& windows);

// Copies of the segments with each present "start", "end", "audio_task_start" and
// "audio_task_end" replaced by its retime_time value. With no windows the copies are
// unchanged; otherwise a present value that is not a number fails with InvalidValue.
Json retime_segments(const Json& segments, const Json& windows);

// The retiming sections covering [0, total]: the windows in order, and between, before and
// after them unextended sections with "extra_seconds" 0.0. A window that is not finite, starts
// before the previous end, has start ≥ end, ends after total, or whose extra is ≤ 0 or above
// MAX_LOCAL_EXTENSION fails with PlanningError("INVALID_TIMELINE", []). A window field that is
// absent or not a number fails with MissingField / InvalidValue.
Json retiming_sections(double total, const Json& windows);

// The section builder behind retiming_sections (and the version-7 twin, which sets no upper
// bound on extensions): nullopt when a window is invalid; a window field that is absent or
// not a number fails with MissingField / InvalidValue.
std::optional<Json> build_sections(double total, const Json& windows, double max_extra);

// The grouped speech scheduler: one planned record per input record, in input order, with
// "start", "end", "speed", "timing_group", "deadline" and "gap_before" set. total is the
// duration of the timeline the segments lie on (any JSON value; it must be a finite number
// above 0). Fails with PlanningError "INVALID_TIMELINE" (segments: the whole input) or
// "SPEECH_TOO_LONG" (segments: the failing group); in the two-level mode (every record has
// "audio_task_id") a first member of a task without "audio_task_start", "audio_task_end" or
// "dub_group" fails with MissingField. segments must be a JSON array (else InvalidValue).
Json schedule(const Json& segments, const Json& total, double speed_limit = MAX_SPEED);

// The complete version-4 plan: the scheduler's placement, with local picture extensions of
// 0.5–1.0 s over the source windows of groups that do not fit at MAX_SPEED.
// Returns {"segments", "retiming", "output_duration", "timing_version": 4}; fails with
// PlanningError (and lets the scheduler's MissingField / InvalidValue pass).
Json local_video_plan(const Json& segments, const Json& total);

}  // namespace dubloom::timeline
