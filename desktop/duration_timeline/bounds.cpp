// Source and speech bounds of one unit, and the single-unit length hint.
#include "duration_timeline/duration_timeline.hpp"
#include "duration_timeline/reading.hpp"
#include "timeline/records.hpp"

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

namespace dubloom::duration_timeline {

using timeline::field_or_null;
using timeline::InvalidValue;
using timeline::required_field;

double _number(const Json& value) {
  if (!timeline::is_finite_number(value)) throw InvalidValue("invalid finite number");
  return value.get<double>();
}

double _number_field(const Json& record, const char* key) { return _number(required_field(record, key)); }

double _sum(const std::vector<double>& values) {
  double sum = 0.0;
  for (double value : values) sum = sum + value;
  return sum;
}

namespace {

// One speech activity interval, a list [start, end] of two numbers.
std::pair<double, double> interval(const Json& value) {
  if (!value.is_array() || value.size() != 2) throw InvalidValue("invalid finite number");
  return {_number(value[0]), _number(value[1])};
}

}  // namespace

// Each step can only move the two bounds inwards, and a later step overrides or extends the basis
// left by an earlier one. A window that ends up empty or inverted is refused once, at the end.
Json source_bounds(const Json& row, const Json& activity) {
  double start = _number_field(row, "start");
  double end = _number_field(row, "end");
  Json basis = timeline::truthy(field_or_null(row, "subtitle_origin")) ? "subtitle" : "asr";

  const Json& words = field_or_null(row, "words");
  const bool has_words = words.is_array() && !words.empty();
  if (has_words) {
    // The first and last words are taken by list position, so the list has to be in time order.
    start = std::max(start, _number_field(words.front(), "start"));
    end = std::min(end, _number_field(words.back(), "end"));
    basis = "asr_words";
  }

  const Json& match = field_or_null(row, "duration_match");
  if (match.is_object() && !match.empty()) {
    if (const Json* own = timeline::find_field(match, "basis")) basis = *own;
    start = std::max(start, _number_field(match, "start"));
    end = std::min(end, _number_field(match, "end"));
  }

  if (activity.is_array() && !activity.empty()) {
    std::vector<std::pair<double, double>> overlaps;
    for (const auto& item : activity) {
      const auto [a, b] = interval(item);
      // Strict comparisons: an interval that merely touches the window does not count as overlap.
      if (a < end && b > start) overlaps.emplace_back(std::max(start, a), std::min(end, b));
    }
    if (!overlaps.empty()) {
      // Word timings let each edge move by at most 0.2 s; without them the edges go to the first
      // and last overlaps. For a window of 1.0 to 3.0 and activity of 1.5 to 2.9, the result is
      // 1.2 to 2.9 with words and 1.5 to 2.9 without. Overlaps are in list order, so the intervals
      // should come sorted.
      const double margin = has_words ? 0.2 : std::max(0.0, end - start);
      start = std::min(start + margin, overlaps.front().first);
      end = std::max(end - margin, overlaps.back().second);
      // The basis may have been copied from the row's own record, where it can be any JSON value;
      // a suffix needs a string.
      if (!basis.is_string()) throw InvalidValue("invalid source bounds");
      basis = basis.get<std::string>() + "_activity_checked";
    }
  }

  if (!(std::isfinite(start) && std::isfinite(end) && end > start)) throw InvalidValue("invalid source bounds");
  Json out = Json::object();
  out["start"] = start;
  out["end"] = end;
  out["target_seconds"] = end - start;
  out["basis"] = std::move(basis);
  out["version"] = VERSION;
  return out;
}

std::tuple<double, double, double> spoken_bounds(const Json& row) {
  const double duration = _number_field(row, "actual_duration");
  const Json& quality = field_or_null(row, "audio_quality");
  if (!quality.is_null() && !quality.is_object()) throw InvalidValue("invalid speech bounds");
  const Json& start_value = field_or_null(quality, "speech_start");
  const Json& end_value = field_or_null(quality, "speech_end");
  // A missing speech bound falls back to the clip's edge: 0 for the start, the full duration for
  // the end.
  const double speech_start = start_value.is_null() ? 0.0 : _number(start_value);
  const double speech_end = end_value.is_null() ? duration : _number(end_value);
  // The end may overshoot the clip by 1 ms, to absorb rounding in stored values.
  if (!(0.0 <= speech_start && speech_start < speech_end && speech_end <= duration + 0.001))
    throw InvalidValue("invalid speech bounds");
  return {speech_start, speech_end, speech_end - speech_start};
}

std::optional<std::string> deviation(const Json& row) {
  const double target = _number_field(required_field(row, "duration_match"), "target_seconds");
  const double spoken = std::get<2>(spoken_bounds(row));
  // With a target of 3.0 s, 2.4 s of speech gives "expand" (0.6 short), 3.1 s gives "shorten" (0.1
  // over), and 2.6 s gives no hint.
  if (target - spoken > SHORT_TOLERANCE + 0.001) return "expand";
  if (spoken - target > LONG_TOLERANCE + 0.001) return "shorten";
  return std::nullopt;
}

}  // namespace dubloom::duration_timeline
