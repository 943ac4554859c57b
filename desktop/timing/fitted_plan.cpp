// Checks after composition has fitted the clips, and the subtitle timing from the played
// speech.
#include "timing/verification.hpp"

#include "common/error.hpp"
#include "common/failure.hpp"
#include "duration_timeline/duration_timeline.hpp"
#include "timeline/timeline.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <unordered_map>

namespace dubloom::timing {

using timeline::field_or_null;
using timeline::number_field;
using timeline::required_field;

namespace {

const char* const INVALID_FITTED = "实际配音时间轴无效，请重新获取配音结果";
const char* const START_SHIFTED = "实际配音起点偏离原声时间范围，请重新获取配音结果";
const char* const TOO_SHORT = "实际配音播放后比原声时间范围短超过0.5秒，请重新优化配音后重试";
const char* const MISSING_SPANS = "配音产物缺少逐字幕音频，请使用新版客户端创建新任务";
const char* const INVALID_SUBTITLES = "字幕时间轴无效";

// The measurement error of a fitted clip (sampling and container).
constexpr double FITTED_TOLERANCE = 0.01;

// A fitted plan that is not one; the text says which part, for the diagnostic log.
struct Invalid : std::invalid_argument {
  using std::invalid_argument::invalid_argument;
};

// Reads a time and throws Invalid on anything but a finite number. NaN or infinity therefore
// cannot reach the comparisons below, and validate_fitted_plan turns the exception into the
// general message.
double finite(const Json& value) {
  if (!timeline::is_finite_number(value)) throw Invalid("a time of the fitted plan is not a finite number");
  return value.get<double>();
}

// Walks the fitted segments in plan order, carrying the previous end forward, and either throws at
// the first bad segment or returns one report row per segment. The two ClientErrors carry messages
// of their own for the user; Invalid covers malformed data. An empty list gives no rows and a
// largest shortfall of 0.0.
Json fitted_report(const Json& fitted, const Json& windows) {
  Json units = Json::array();
  double largest = 0.0;
  double previous_end = 0.0;
  for (std::size_t i = 0; i < fitted.size(); ++i) {
    const Json& segment = fitted[i];
    const Json& match = required_field(segment, "duration_match");
    const double start = finite(required_field(segment, "start"));
    const double end = finite(required_field(segment, "end"));
    const double source_start = finite(required_field(match, "start"));
    const double source_end = finite(required_field(match, "end"));
    // A segment may begin up to FITTED_TOLERANCE before the previous one ends: after an end of
    // 4.00, a start of 3.995 passes and 3.98 does not.
    if (!(0.0 <= start && start < end && start >= previous_end - FITTED_TOLERANCE && 0.0 <= source_start &&
          source_start < source_end))
      throw Invalid("fitted segment " + std::to_string(i) + " is empty, out of order or before its source");

    // The anchor is the source start moved onto the output timeline by the retiming windows, so
    // both sides of the comparison are output times.
    const double anchor = timeline::retime_time(source_start, windows);
    if (std::fabs(start - anchor) > duration_timeline::MAX_START_SHIFT + FITTED_TOLERANCE)
      throw ClientError(START_SHIFTED, "INVALID_TIMELINE");

    // By default the slot ends where the source speech ends on the output timeline. A following
    // segment of the same timing group replaces that end, since the two are placed relative to
    // each other.
    double slot_end = timeline::retime_time(source_end, windows);
    if (i + 1 < fitted.size()) {
      const Json& next = fitted[i + 1];
      if (timeline::same_value(required_field(next, "timing_group"), required_field(segment, "timing_group"))) {
        const double next_source_start = number_field(required_field(next, "duration_match"), "start");
        // The pause the source left between the two lines is kept out of the slot. With no
        // retiming, source speech ending at 5.0 and the next beginning at 5.3 give a pause of 0.3;
        // if the next clip is fitted at 6.0, the slot ends at 5.7, and a clip ending at 5.4 is 0.3
        // short. Source lines that overlap give a pause of 0.
        const double natural_pause = std::max(0.0, timeline::retime_time(next_source_start, windows) - slot_end);
        slot_end = number_field(next, "start") - natural_pause;
      }
    }
    const double shortfall = std::max(0.0, slot_end - end);
    if (shortfall > duration_timeline::SHORT_TOLERANCE + FITTED_TOLERANCE)
      throw ClientError(TOO_SHORT, "SPEECH_TOO_SHORT");

    Json unit = Json::object();
    unit["id"] = field_or_null(segment, "id");
    unit["shortfall_seconds"] = shortfall;
    unit["anchor_shift_seconds"] = start - anchor;
    units.push_back(std::move(unit));
    largest = std::max(largest, shortfall);
    // The next pass checks its start against this end, so it must be set after each accepted
    // segment.
    previous_end = end;
  }
  Json out = Json::object();
  out["units"] = std::move(units);
  out["max_shortfall_seconds"] = largest;
  return out;
}

}  // namespace

std::optional<Json> validate_fitted_plan(const Json& fitted, const Json& manifest) {
  // A manifest that is no object, or has another or no timing version, has no fitted check and
  // gives nullopt, which differs from a report with no units.
  if (!manifest.is_object() ||
      !timeline::same_value(field_or_null(manifest, "timing_version"), Json(duration_timeline::VERSION)))
    return std::nullopt;
  try {
    const Json& windows = field_or_null(manifest, "retiming");
    if (!fitted.is_array() || !windows.is_array()) throw Invalid("the fitted segments or the retiming are not lists");
    return fitted_report(fitted, windows);
  } catch (const ClientError&) {
    // The refusals for a shifted start or short speech already have their own message, so they
    // pass unchanged. Whatever else is thrown becomes the general message with the original
    // failure as its cause.
    throw;
  } catch (...) {
    throw ClientError(INVALID_FITTED, "INVALID_TIMELINE", failure_cause(std::current_exception()));
  }
}

Json subtitle_timeline(const Json& fitted, const Json& subtitles, const Json& output_duration) {
  if (!fitted.is_array() || !subtitles.is_array()) throw timeline::InvalidValue("segments must be lists");
  std::unordered_map<std::string, const Json*> played;  // planned segment by id
  for (const Json& segment : fitted) {
    if (timeline::truthy(field_or_null(segment, "subtitle_spans")))
      throw ClientError(MISSING_SPANS, "INVALID_TIMELINE");
    // Stores pointers into `fitted`, which stays unmodified for the whole call. When an id occurs
    // twice, the later segment replaces the earlier one.
    played[timeline::canonical_key(field_or_null(segment, "id"))] = &segment;
  }
  // A duration that is no number becomes NaN. The test `end <= limit + 0.001` is then false, so
  // any subtitle is refused instead of passing without a limit.
  const double limit = timeline::is_number(output_duration) ? output_duration.get<double>() : std::nan("");

  Json rows = Json::array();
  for (const Json& subtitle : subtitles) {
    if (!subtitle.is_object()) throw ClientError(INVALID_SUBTITLES, "INVALID_TIMELINE");
    const auto found = played.find(timeline::canonical_key(field_or_null(subtitle, "id")));
    const Json* planned = found == played.end() ? nullptr : found->second;
    // A subtitle without a dubbed unit of its id keeps its own times.
    const Json& timed = planned ? *planned : subtitle;
    const Json& start_value = required_field(timed, "start");
    const Json& end_value = required_field(timed, "end");
    if (!timeline::is_finite_number(start_value) || !timeline::is_finite_number(end_value))
      throw ClientError(INVALID_SUBTITLES, "INVALID_TIMELINE");
    const double start = start_value.get<double>();
    const double end = end_value.get<double>();
    if (!(0.0 <= start && start < end && end <= limit + 0.001)) throw ClientError(INVALID_SUBTITLES, "INVALID_TIMELINE");

    // The first text that is not empty wins: the dubbed unit's translation, then the subtitle's
    // translation, then its original text.
    Json text = "";
    if (planned && timeline::truthy(field_or_null(*planned, "translated_text")))
      text = (*planned)["translated_text"];
    else if (timeline::truthy(field_or_null(subtitle, "translated_text")))
      text = subtitle["translated_text"];
    else if (timeline::truthy(field_or_null(subtitle, "text")))
      text = subtitle["text"];

    Json row = subtitle;
    row["start"] = start;
    // The check above lets an end pass the limit by a millisecond; here it is cut back, so 10.0005
    // with a limit of 10.0 becomes 10.0.
    row["end"] = std::min(end, limit);
    row["translated_text"] = std::move(text);
    rows.push_back(std::move(row));
  }
  // Closes short gaps by holding a row until the next begins: an end of 2.0 before a start of 2.6
  // becomes 2.6. Gaps of a second or more stay, as do overlaps, whose gap is negative. Rows are
  // compared in the order of the input, without sorting.
  for (std::size_t i = 0; i + 1 < rows.size(); ++i) {
    const double next_start = rows[i + 1]["start"].get<double>();
    const double gap = next_start - rows[i]["end"].get<double>();
    if (0.0 < gap && gap < 1.0) rows[i]["end"] = next_start;
  }
  return rows;
}

}  // namespace dubloom::timing
