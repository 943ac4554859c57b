// Mapping source time onto output time over retiming windows, and the section list that
// covers the whole source timeline.
#include "timeline/timeline.hpp"

#include <algorithm>
#include <cmath>

namespace dubloom::timeline {

namespace {

const Json& list_argument(const Json& value, const char* what) {
  if (!value.is_array()) throw InvalidValue(std::string(what) + " must be a list");
  return value;
}

}  // namespace

double total_extension_cap(double total) {
  return std::max(1.0, std::min(MAX_TOTAL_EXTENSION, total * MAX_EXTENSION_RATIO));
}

double retime_time(double value, const Json& windows) {
  double shift = 0.0;
  for (const auto& window : list_argument(windows, "retiming windows")) {
    const double start = number_field(window, "start");
    const double end = number_field(window, "end");
    const double extra = number_field(window, "extra_seconds");
    const double share = std::min(1.0, std::max(0.0, (value - start) / (end - start)));
    shift = shift + extra * share;
  }
  return value + shift;
}

Json retime_segments(const Json& segments, const Json& windows) {
  static constexpr const char* TIMED_FIELDS[] = {"start", "end", "audio_task_start", "audio_task_end"};
  list_argument(windows, "retiming windows");
  Json out = Json::array();
  for (const auto& segment : list_argument(segments, "timing segments")) {
    Json copy = segment;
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

Json retiming_sections(double total, const Json& windows) {
  Json out = Json::array();
  double cursor = 0.0;
  for (const auto& window : list_argument(windows, "retiming windows")) {
    const double start = number_field(window, "start");
    const double end = number_field(window, "end");
    const double extra = number_field(window, "extra_seconds");
    const bool valid = std::isfinite(start) && std::isfinite(end) && std::isfinite(extra) &&
                       cursor <= start && start < end && end <= total && extra > 0.0 &&
                       extra <= MAX_LOCAL_EXTENSION;
    if (!valid) throw PlanningError("INVALID_TIMELINE", Json::array());
    if (start > cursor) out.push_back(section(cursor, start, 0.0));
    out.push_back(section(start, end, extra));
    cursor = end;
  }
  if (cursor < total) out.push_back(section(cursor, total, 0.0));
  return out;
}

}  // namespace dubloom::timeline
