// The client's entry to timing planning: verification of the cloud's timing manifest against
// the dubbed clips actually downloaded, the planning entry points with user messages, the
// subtitle timing from the played speech and the choice of a voice reference stretch.
//
// Every refusal is a ClientError with a Chinese message and a code; planning failures never
// leave through these functions. Pure functions: no I/O, no state, inputs never modified.
#pragma once

#include "common/json.hpp"

#include <optional>
#include <utility>

namespace dubloom::timing {

// The verified plan {"segments", "retiming", "output_duration"} for the downloaded units
// (the speech step's segments with "path" and the probed "actual_duration", in order), the
// source duration and the timing manifest ("timing_version", "planned_segments", "retiming",
// "output_duration"). Version 7 and 6 plans are recomputed and compared; version 4 is checked
// unit by unit. Refusals: ClientError code "INVALID_TIMELINE".
Json verified_plan(const Json& units, const Json& source_duration, const Json& manifest);

// The version-4 plan of the local extension planner, for composition without a manifest.
Json video_plan(const Json& units, const Json& source_duration);

// The grouped scheduler at its default speed limit.
Json schedule(const Json& segments, const Json& source_duration);

// After composition has fitted the clips: for a version-6 manifest, the fitted-plan report
// {"units": [{"id", "shortfall_seconds", "anchor_shift_seconds"}], "max_shortfall_seconds"};
// nothing for other versions.
std::optional<Json> validate_fitted_plan(const Json& fitted, const Json& manifest);

// The timed subtitle rows: each subtitle at the played time of the dubbed unit with its id
// (or its own time), cut to the output duration, short gaps closed.
Json subtitle_timeline(const Json& fitted, const Json& subtitles, const Json& output_duration);

// A 10–15 s stretch of one speaker with dense speech: (start, length) in seconds.
// ClientError "REFERENCE_TOO_SHORT" when there is none.
std::pair<double, double> reference_window(const Json& segments);

}  // namespace dubloom::timing
