// Mapping source time onto output time over retiming windows, and the section list that
// covers the whole source timeline.
#include "timeline/timeline.hpp"

#include "timeline/scheduler.hpp"
#include "timeline/window_map.hpp"

#include <algorithm>
#include <cmath>
#include <optional>

namespace dubloom::timeline {

namespace {

// The shift a window adds to a value: its extra times the passed share of the window.
double term(double value, double start, double end, double extra) {
  // The share is clamped to 0..1, so a value before the window adds nothing and one past it adds
  // the whole extra. For a window 2 to 4 with extra 0.5, value 3 gives a share of 0.5 and a shift
  // of 0.25. Needs start < end, since an empty window would divide by zero.
  return extra * std::min(1.0, std::max(0.0, (value - start) / (end - start)));
}

// Hands back the same reference it was given, so the check can sit inside a range-for header
// without copying the list.
const Json& list_argument(const Json& value, const char* what) {
  if (!value.is_array()) throw InvalidValue(std::string(what) + " must be a list");
  return value;
}

}  // namespace

// The floor of 1.0 is applied last, so short sources still get a full second: 60 s gives 0.6,
// raised to 1.0; 300 s gives 3.0; 2000 s gives 20, cut to 10.0.
double total_extension_cap(double total) {
  return std::max(1.0, std::min(MAX_TOTAL_EXTENSION, total * MAX_EXTENSION_RATIO));
}

double retime_time(double value, const Json& windows) {
  double shift = 0.0;
  for (const auto& window : list_argument(windows, "retiming windows")) {
    const double start = number_field(window, "start");
    const double end = number_field(window, "end");
    const double extra = number_field(window, "extra_seconds");
    // Each term takes the unshifted value, because window bounds are in source time. Adding the
    // running shift to it first would make later windows count too early.
    shift = shift + term(value, start, end, extra);
  }
  return value + shift;
}

Json retime_segments(const Json& segments, const Json& windows) {
  static constexpr const char* TIMED_FIELDS[] = {"start", "end", "audio_task_start", "audio_task_end"};
  // Checked before the loop, so a windows argument that is not a list fails even when there are no
  // segments.
  list_argument(windows, "retiming windows");
  Json out = Json::array();
  for (const auto& segment : list_argument(segments, "timing segments")) {
    Json copy = segment;
    // A segment that is not an object has no fields to map and is copied through as it is.
    if (!windows.empty() && copy.is_object()) {
      for (const char* key : TIMED_FIELDS) {
        const auto it = copy.find(key);
        if (it == copy.end()) continue;
        if (!it->is_number()) throw InvalidValue("field \"" + std::string(key) + "\" is not a number");
        *it = retime_time(it->get<double>(), windows);
      }
    }
    out.push_back(std::move(copy));
  }
  return out;
}

namespace {

Json section(double start, double end, double extra) {
  Json out = Json::object();
  out["start"] = start;
  out["end"] = end;
  out["extra_seconds"] = extra;
  return out;
}

}  // namespace

// The cursor marks the end of what is covered so far. With total 10 and one window 2 to 4 of extra
// 0.5, the sections are 0 to 2 (0.0), 2 to 4 (0.5) and 4 to 10 (0.0).
std::optional<Json> build_sections(double total, const Json& windows, double max_extra) {
  Json out = Json::array();
  double cursor = 0.0;
  for (const auto& window : list_argument(windows, "retiming windows")) {
    const double start = number_field(window, "start");
    const double end = number_field(window, "end");
    const double extra = number_field(window, "extra_seconds");
    // Comparing start with the cursor enforces both order and no overlap, while windows that just
    // touch stay valid.
    const bool valid = std::isfinite(start) && std::isfinite(end) && std::isfinite(extra) &&
                       cursor <= start && start < end && end <= total && extra > 0.0 &&
                       extra <= max_extra;
    if (!valid) return std::nullopt;
    // The strict comparison avoids a zero-length section when a window starts at 0 or right at the
    // previous end.
    if (start > cursor) out.push_back(section(cursor, start, 0.0));
    out.push_back(section(start, end, extra));
    cursor = end;
  }
  if (cursor < total) out.push_back(section(cursor, total, 0.0));
  return out;
}

Json retiming_sections(double total, const Json& windows) {
  std::optional<Json> sections = build_sections(total, windows, MAX_LOCAL_EXTENSION);
  if (!sections) throw PlanningError("INVALID_TIMELINE", Json::array());
  return std::move(*sections);
}

// ---------------------------------------------------------------------------------------

void WindowMap::add(double start, double end, double extra) {
  // The negated comparison also catches a NaN start. Once cleared, the flag is never set again, as
  // one window out of order rules out the binary search for the whole list.
  if (!ends_.empty() && !(start >= ends_.back())) ordered_ = false;
  starts_.push_back(start);
  ends_.push_back(end);
  extras_.push_back(extra);
  // prefix_ starts out holding 0.0, so back() is valid on the first call and the vector stays one
  // entry longer than the others.
  prefix_.push_back(prefix_.back() + extra);
}

double WindowMap::at(double value, std::size_t limit) const {
  // Keeps the search range and the prefix index within the stored windows when the caller passes a
  // larger limit.
  limit = std::min(limit, starts_.size());
  double shift = 0.0;
  if (!ordered_) {
    for (std::size_t k = 0; k < limit; ++k) shift = shift + term(value, starts_[k], ends_[k], extras_[k]);
    return value + shift;
  }
  // Windows [0, whole) end at or before value; window `whole` (if any) ends after it and the
  // ones after it start at or after its end.
  const auto first = ends_.begin();
  // upper_bound finds the first end strictly above value, so a window ending exactly there counts
  // as whole. For windows 2 to 4 (0.5) and 6 to 8 (1.0), value 7 gives whole = 1: prefix 0.5 plus
  // half of 1.0, so the result is 8.0.
  const auto whole = static_cast<std::size_t>(
      std::upper_bound(first, first + static_cast<std::ptrdiff_t>(limit), value) - first);
  shift = prefix_[whole];
  if (whole < limit && starts_[whole] < value)
    shift = shift + term(value, starts_[whole], ends_[whole], extras_[whole]);
  return value + shift;
}

Json WindowMap::windows() const {
  Json out = Json::array();
  for (std::size_t k = 0; k < starts_.size(); ++k) {
    Json window = Json::object();
    window["start"] = starts_[k];
    window["end"] = ends_[k];
    window["extra_seconds"] = extras_[k];
    out.push_back(std::move(window));
  }
  return out;
}

namespace detail {

// Task times are mapped only when their flag is set; otherwise the field keeps the value copied
// from the input unit.
std::vector<Unit> retimed(const std::vector<Unit>& units, const WindowMap& map) {
  std::vector<Unit> out = units;
  for (Unit& u : out) {
    u.start = map.at(u.start);
    u.end = map.at(u.end);
    if (u.has_task_start) u.task_start = map.at(u.task_start);
    if (u.has_task_end) u.task_end = map.at(u.task_end);
  }
  return out;
}

}  // namespace detail
}  // namespace dubloom::timeline
