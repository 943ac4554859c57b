// The planning entry points with user messages, and the choice of a voice reference stretch.
#include "timing/verification.hpp"

#include "common/error.hpp"
#include "timeline/timeline.hpp"

#include <algorithm>
#include <tuple>
#include <vector>

namespace dubloom::timing {

using timeline::PlanningError;

namespace {

// Runs a planner, turning its PlanningError into a ClientError with the same code.
template <class Planner>
Json translated(Planner&& planner, const char* too_long, const char* invalid) {
  try {
    return planner();
  } catch (const PlanningError& e) {
    // Every code other than SPEECH_TOO_LONG gets the invalid-timeline message, while the code
    // itself is passed on unchanged. Other exception types are not caught here.
    throw ClientError(e.code() == "SPEECH_TOO_LONG" ? too_long : invalid, e.code());
  }
}

}  // namespace

// Leaves the speed limit at the planner's default, MAX_SPEED, which is the 1.4 quoted in the
// message.
Json schedule(const Json& segments, const Json& source_duration) {
  return translated([&] { return timeline::schedule(segments, source_duration); },
                    "配音无法在1.4倍速内放入时间窗，请缩短配音文本后重试；未截断台词", "配音时间轴或实际时长无效");
}

Json video_plan(const Json& units, const Json& source_duration) {
  return translated([&] { return timeline::local_video_plan(units, source_duration); },
                    "局部画面延长1秒并调整语速后仍放不下配音，请缩短文案后重试", "局部视频时间轴无效");
}

namespace {

// Also caps the length that reference_window returns.
constexpr double LONG_SEGMENT = 15.0;   // longer segments are cut to their first 15 s
constexpr double MAX_PAUSE = 1.5;       // a longer pause ends a stretch
constexpr double MAX_STRETCH = 20.0;    // a stretch never spans more than this
constexpr double MIN_STRETCH = 10.0;    // shortest stretch
constexpr double MIN_DENSITY = 0.65;    // speech share of a stretch

bool has_words(const Json& record) {
  const Json& words = timeline::field_or_null(record, "words");
  return words.is_array() && !words.empty();
}

// Flattens segments into the smallest pieces known: words where they exist, otherwise whole
// segments. Each word takes over its segment's speaker, since stretches are grouped by that field.
std::vector<Json> reference_units(const Json& segments) {
  if (!segments.is_array()) throw timeline::InvalidValue("segments must be a list");
  std::vector<Json> units;
  for (const Json& segment : segments) {
    if (has_words(segment)) {
      for (const Json& word : segment["words"]) {
        Json copy = word;
        copy["speaker_id"] = timeline::field_or_null(segment, "speaker_id");
        units.push_back(std::move(copy));
      }
    } else if (timeline::number_field(segment, "end") - timeline::number_field(segment, "start") > LONG_SEGMENT) {
      Json copy = segment;
      copy["end"] = timeline::number_field(segment, "start") + LONG_SEGMENT;
      units.push_back(std::move(copy));
    } else {
      units.push_back(segment);
    }
  }
  return units;
}

double speech_of(const Json& unit) {
  // A reversed time range counts as zero rather than reducing the sum.
  if (!has_words(unit)) return std::max(0.0, timeline::number_field(unit, "end") - timeline::number_field(unit, "start"));
  double sum = 0.0;
  for (const Json& word : unit["words"])
    sum = sum + std::max(0.0, timeline::number_field(word, "end") - timeline::number_field(word, "start"));
  return sum;
}

}  // namespace

// From each unit, grows a stretch over the following units of the same speaker and judges it once,
// when it first reaches 10 seconds. The result is a start and a length, not an end.
std::pair<double, double> reference_window(const Json& segments) {
  const std::vector<Json> units = reference_units(segments);
  std::vector<std::tuple<double, double, double>> candidates;  // (speech ratio, start, length)
  for (std::size_t i = 0; i < units.size(); ++i) {
    const double start = timeline::number_field(units[i], "start");
    double end = start;
    double spoken = 0.0;
    for (std::size_t j = i; j < units.size(); ++j) {
      const Json& unit = units[j];
      if (!timeline::same_field(unit, units[i], "speaker_id")) break;
      const double unit_start = timeline::number_field(unit, "start");
      const double unit_end = timeline::number_field(unit, "end");
      // For the first unit end equals start, so its pause is zero; later pauses run from the
      // previous unit's end.
      if (unit_start - end > MAX_PAUSE || unit_end - start > MAX_STRETCH) break;
      spoken = spoken + speech_of(unit);
      end = unit_end;
      if (end - start >= MIN_STRETCH) {
        // Units reaching from 0 to 12 with 9 seconds of speech give 0.75 and qualify; 7 seconds
        // give about 0.58, and this start is abandoned without trying a longer stretch.
        if (spoken / (end - start) >= MIN_DENSITY)
          candidates.emplace_back(spoken / (end - start), start, std::min(LONG_SEGMENT, end - start));
        break;
      }
    }
  }
  if (candidates.empty())
    throw ClientError("找不到至少10秒的连续单人参考语音，请选择独立参考音频", "REFERENCE_TOO_SHORT");
  // Tuples compare in order, so the densest stretch wins, and equal ratios go to the later start.
  const auto best = *std::max_element(candidates.begin(), candidates.end());
  return {std::get<1>(best), std::get<2>(best)};
}

}  // namespace dubloom::timing
