// Recognition stand-in: the source's own subtitles when it has them, otherwise the stretches
// where the separated vocals carry speech.
#include "steps.hpp"

#include <cmath>

namespace dubloom::cloud {

namespace {

constexpr double JOIN_GAP = 0.35;      // pauses shorter than this join two stretches
constexpr double SHORTEST_UNIT = 0.4;  // shorter bursts are not speech lines
constexpr double LONGEST_UNIT = 8.0;   // longer stretches are cut into equal lines

bool number(const Json& value) { return value.is_number() && std::isfinite(value.get<double>()); }

}  // namespace

Json recognize(const Json& materials, const Json& speech_activity) {
  Json units = Json::array();
  // is_object comes first because value() throws on other types.
  if (materials.is_object() && materials.value("subtitle_mode", "") == "mono" &&
      materials.value("segments", Json()).is_array() && !materials["segments"].empty()) {
    for (const auto& cue : materials["segments"]) {
      // A missing time reads as null, which number refuses, so a damaged cue is skipped and the
      // rest are kept.
      if (!cue.is_object() || !number(cue.value("start", Json())) || !number(cue.value("end", Json()))) continue;
      double start = cue["start"].get<double>();
      double end = cue["end"].get<double>();
      if (!(end > start) || start < 0) continue;
      // The comparison is with the last cue kept: of 0–2, 1–3 and 2–4 the first and third remain.
      // Ids count kept cues, so they have no holes.
      if (!units.empty() && start < units.back()["end"].get<double>()) continue;  // overlapping cue
      units.push_back({{"id", static_cast<int>(units.size()) + 1},
                       {"start", start},
                       {"end", end},
                       {"source_text", cue.value("text", "")},
                       {"subtitle_origin", true}});
    }
    // When no cue was usable, the speech intervals below are tried instead.
    if (!units.empty()) return units;
  }
  if (!speech_activity.is_array()) throw StepFailure("未找到可识别的语音：人声轨道缺少语音活动区间");
  std::vector<std::pair<double, double>> spans;
  for (const auto& pair : speech_activity) {
    if (!pair.is_array() || pair.size() != 2 || !number(pair[0]) || !number(pair[1])) continue;
    double start = pair[0].get<double>();
    double end = pair[1].get<double>();
    if (!(end > start) || start < 0) continue;
    // Stretches 0–1 and 1.2–2 are 0.2 apart and become 0–2. An overlap gives a negative gap and
    // joins too, and max keeps the longer end when one lies inside the other.
    if (!spans.empty() && start - spans.back().second < JOIN_GAP) {
      spans.back().second = std::max(spans.back().second, end);
    } else if (spans.empty() || start >= spans.back().second) {
      spans.emplace_back(start, end);
    }
  }
  for (const auto& [start, end] : spans) {
    if (end - start < SHORTEST_UNIT) continue;
    // A stretch of 20 seconds gives ceil(2.5) = 3 lines of about 6.67 seconds. The length test
    // above ensures at least one piece, so the division is never by zero.
    int pieces = static_cast<int>(std::ceil((end - start) / LONGEST_UNIT));
    double step = (end - start) / pieces;
    for (int i = 0; i < pieces; ++i) {
      double piece_start = start + step * i;
      // The last piece takes the stretch's own end, so rounding cannot move it.
      double piece_end = i + 1 == pieces ? end : start + step * (i + 1);
      // Numbering runs on across stretches, and the placeholder text shows the same number.
      int id = static_cast<int>(units.size()) + 1;
      units.push_back({{"id", id},
                       {"start", piece_start},
                       {"end", piece_end},
                       {"source_text", "（第" + std::to_string(id) + "句原声）"},
                       {"subtitle_origin", false}});
    }
  }
  // Reached when there were no usable intervals or each stretch was under 0.4 seconds.
  if (units.empty()) throw StepFailure("未找到可识别的语音：人声轨道中没有足够长的语音");
  return units;
}

}  // namespace dubloom::cloud
