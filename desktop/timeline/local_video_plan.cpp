// The version-4 plan with local picture extensions: where a group does not fit at the
// highest speed, the source picture is stretched over that group's source window by the
// smallest extension of 0.5–1.0 s (to the next millisecond) that makes it fit.
#include "timeline/scheduler.hpp"
#include "timeline/timeline.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_set>

namespace dubloom::timeline {

using detail::Outcome;

namespace {

// A stretch of the source timeline and the seconds added to it. The bounds stay in source time,
// even when other windows are already in force.
struct Window {
  double start, end, extra;
};

WindowMap window_map(const std::vector<Window>& windows) {
  WindowMap map;
  for (const Window& w : windows) map.add(w.start, w.end, w.extra);
  return map;
}

constexpr int BISECTION_STEPS = 16;

Json records_at(const Json& records, const std::vector<std::size_t>& indices) {
  Json out = Json::array();
  for (std::size_t i : indices) out.push_back(records[i]);
  return out;
}

// Returns a new list and leaves the given one untouched, so an extension can be tried without
// being adopted. upper_bound keeps the list ordered by start.
std::vector<Window> with_window(const std::vector<Window>& windows, const Window& added) {
  std::vector<Window> out = windows;
  const auto at = std::upper_bound(out.begin(), out.end(), added.start,
                                   [](double start, const Window& w) { return start < w.start; });
  out.insert(at, added);
  return out;
}

}  // namespace

Json local_video_plan(const Json& segments, const Json& total) {
  const detail::Units read = detail::read_units(segments);
  const std::vector<detail::Unit>& units = read.units;
  // A total that is not a number becomes NaN, which the scheduler's validation turns into
  // INVALID_TIMELINE.
  const double length = total.is_number() ? total.get<double>() : std::numeric_limits<double>::quiet_NaN();

  // The scheduler on the timeline retimed over a window list.
  auto check = [&](const std::vector<Window>& windows) -> Outcome {
    if (windows.empty()) return detail::run(units, length, MAX_SPEED);
    if (read.non_numeric_time) retime_segments(segments, window_map(windows).windows());  // fails as it does
    const WindowMap map = window_map(windows);
    return detail::run(detail::retimed(units, map), map.at(length), MAX_SPEED);
  };

  std::vector<Window> windows;
  // Each pass returns, throws or adds one window. A new window may not overlap an earlier one, so
  // a record is covered at most once: n records allow n windows, and one more pass checks the last
  // of them.
  const std::size_t repetitions = units.size() + 1;
  for (std::size_t repetition = 0; repetition < repetitions; ++repetition) {
    const Outcome outcome = check(windows);
    if (outcome.ok) {
      const Json retiming = window_map(windows).windows();
      const Json moved = retime_segments(segments, retiming);
      Json planned = Json::array();
      planned.get_ref<Json::array_t&>().reserve(units.size());
      for (std::size_t i = 0; i < units.size(); ++i)
        planned.push_back(detail::planned_record(moved[i], outcome.placed[i]));
      Json plan = record_with_room(4);
      append_field(plan, "segments", std::move(planned));
      append_field(plan, "retiming", retiming);
      append_field(plan, "output_duration", retime_time(length, retiming));
      append_field(plan, "timing_version", TIMING_VERSION);
      return plan;
    }
    // Stretching the picture only helps speech that is too long. Any other failure is raised at
    // once, with the records retimed as the scheduler saw them.
    if (outcome.code != "SPEECH_TOO_LONG") detail::raise(outcome, retime_segments(segments, window_map(windows).windows()));

    // The failing group, on the source timeline: every input record with one of its ids.
    std::unordered_set<int> ids;
    // Matching by id class pulls in records outside the failing group that share an id, including
    // those that all lack one.
    for (std::size_t i : outcome.failing) ids.insert(units[i].id);
    std::vector<bool> in_group(units.size(), false);
    std::vector<std::size_t> group;
    for (std::size_t i = 0; i < units.size(); ++i) {
      if (ids.count(units[i].id)) {
        in_group[i] = true;
        group.push_back(i);
      }
    }
    auto refuse = [&] { return PlanningError("SPEECH_TOO_LONG", records_at(segments, group)); };

    // The window spans the earliest start to the latest end of the group, taking the audio task
    // times where present. "start" and "end" are read first as the fallback, so they must exist
    // even when the task times do.
    double start = 0.0, end = 0.0;
    for (std::size_t k = 0; k < group.size(); ++k) {
      const Json& record = segments[group[k]];
      const double a = number_field_or(record, "audio_task_start", number_field(record, "start"));
      const double b = number_field_or(record, "audio_task_end", number_field(record, "end"));
      start = k == 0 ? a : std::min(start, a);
      end = k == 0 ? b : std::max(end, b);
    }
    // Touching windows are allowed, overlapping ones are not: a group that still fails inside its
    // own window is refused, not stretched twice.
    for (const Window& w : windows)
      if (start < w.end && end > w.start) throw refuse();

    // Groups are placed in order and the first failure stops the run, so a failure that names none
    // of this group's records means this group now fits. The other group gets its own pass.
    auto fits = [&](double extra) {
      const Outcome tried = check(with_window(windows, Window{start, end, extra}));
      if (tried.ok) return true;
      if (tried.code != "SPEECH_TOO_LONG") return false;
      return std::none_of(tried.failing.begin(), tried.failing.end(), [&](std::size_t i) { return in_group[i]; });
    };
    if (!fits(MAX_LOCAL_EXTENSION)) throw refuse();
    double low = MIN_LOCAL_EXTENSION, high = MAX_LOCAL_EXTENSION;
    if (fits(MIN_LOCAL_EXTENSION)) {
      high = MIN_LOCAL_EXTENSION;
    } else {
      // Low is known to fail and high to fit, and high is what is kept. Sixteen halvings of a 0.5
      // s range leave about 0.000008 s, far below the millisecond rounding that follows.
      for (int step = 0; step < BISECTION_STEPS; ++step) {
        const double middle = (low + high) / 2.0;
        if (fits(middle))
          high = middle;
        else
          low = middle;
      }
    }
    // Rounding goes up so that the result stays on the fitting side: 0.61234 becomes 0.613.
    const double extra = std::min(1.0, std::ceil(high * 1000.0) / 1000.0);
    // The cap applies to the sum of all windows, so a group that would fit alone can still be
    // refused because earlier ones used up the allowance.
    double used = 0.0;
    for (const Window& w : windows) used = used + w.extra;
    if (used + extra > total_extension_cap(length)) throw refuse();
    windows = with_window(windows, Window{start, end, extra});
  }
  throw PlanningError("INVALID_TIMELINE", segments);
}

}  // namespace dubloom::timeline
