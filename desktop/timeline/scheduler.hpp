// The grouped speech scheduler on plain numbers: what `schedule` and `local_video_plan`
// share. Records are read once into Unit values; the extension planner runs the scheduler
// many times on retimed copies of those values and builds JSON records only for its result.
// Internal to the timeline module.
#pragma once

#include "common/json.hpp"
#include "timeline/window_map.hpp"

#include <cstddef>
#include <string>
#include <vector>

namespace dubloom::timeline::detail {

using timeline::WindowMap;

// NaN marks a value that is absent, not a number or not finite: it fails validation.
struct Unit {
  double start = 0.0, end = 0.0, actual = 0.0;
  int speaker = 0;           // equality class of "speaker_id" (absent = null)
  int id = 0;                // equality class of "id" (absent = null)
  bool budget = false;       // "duration_budget_seconds" present and not null
  int dub_group = -1;        // equality class of "dub_group", -1 when absent
  int task = -1;             // equality class of "audio_task_id", -1 when absent
  bool has_task_start = false, has_task_end = false;
  double task_start = 0.0, task_end = 0.0;  // NaN when present but not a number
};

struct Placed {
  double start = 0.0, end = 0.0, speed = 0.0, deadline = 0.0, gap_before = 0.0;
  int group = 0;
};

struct Outcome {
  bool ok = true;
  std::string code;              // failure code when !ok
  std::vector<std::size_t> failing;  // indices of the failing records, in input order
  std::vector<Placed> placed;    // one per record when ok
};

struct Units {
  std::vector<Unit> units;
  // A present time field ("start", "end", "audio_task_start", "audio_task_end") that is not
  // a number: retiming such a record fails with InvalidValue.
  bool non_numeric_time = false;
};

// Reads the records (a JSON array; InvalidValue otherwise).
Units read_units(const Json& segments);

// The scheduler over units on a timeline of total seconds (NaN when total is not a number).
// PlanningErrors are reported in the outcome; a missing field of the two-level mode throws.
Outcome run(const std::vector<Unit>& units, double total, double speed_limit);

// The copies of the units with their four time values mapped.
std::vector<Unit> retimed(const std::vector<Unit>& units, const WindowMap& map);

// A copy of the record with the planned fields set in their order.
Json planned_record(const Json& record, const Placed& placed);

// Raises the failure of an outcome as PlanningError naming the given records.
[[noreturn]] void raise(const Outcome& outcome, const Json& records);

}  // namespace dubloom::timeline::detail
