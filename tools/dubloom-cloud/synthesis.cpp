// Speech synthesis: one espeak-ng clip per unit in the target language's voice, spoken faster
// when the plain rate would overrun the unit's window by much.
#include "steps.hpp"
#include "tasks.hpp"

#include "common/digest.hpp"
#include "common/wav.hpp"
#include "duration_timeline/duration_timeline.hpp"
#include "platform/process.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

namespace dubloom::cloud {

namespace {

constexpr int PLAIN_RATE = 175;    // words per minute, the synthesiser's default
constexpr int HIGHEST_RATE = 400;  // still intelligible
constexpr int LOWEST_RATE = 80;
constexpr double OVERRUN = 1.1;    // a clip up to this share of its window keeps the plain rate
constexpr double SHORTFALL = 0.35; // a clip shorter than its window by more is spoken slower

std::string voice_of(const std::string& language) {
  for (const auto& entry : languages()) {
    if (entry["code"] == language) return entry["voice"].get<std::string>();
  }
  throw StepFailure("不支持的目标语言：" + language);
}

// Writes the clip and returns its length in seconds.
double speak(const std::string& program, const std::string& voice, int rate, const std::string& text,
             const std::filesystem::path& clip) {
  platform::ProcessSpec spec;
  spec.argv = {program, "-v", voice, "-s", std::to_string(rate), "-w", clip.string(), text};
  auto done = platform::run_captured(spec, std::chrono::seconds(60));
  if (done.timed_out || done.status != 0) throw StepFailure("语音合成失败：" + done.err.substr(0, 200));
  return wav::Reader(clip).duration();
}

Json duration_match(const Json& segment, const Json& activity) {
  try {
    return duration_timeline::source_bounds(segment, activity);
  } catch (const std::exception&) {
    // The speech activity does not reach into the unit (a subtitle cue over music, say).
    return duration_timeline::source_bounds(segment, Json());
  }
}

}  // namespace

Json synthesize(const Synthesis& synthesis, const Json& units, const std::string& language,
                const Json& speech_activity, const Json& previous_segments) {
  const std::string voice = voice_of(language);
  std::filesystem::create_directories(synthesis.scratch);
  Json segments = Json::array();
  for (std::size_t i = 0; i < units.size(); ++i) {
    const Json& unit = units[i];
    std::string text = unit.at("text").get<std::string>();
    double start = unit.at("start").get<double>();
    double end = unit.at("end").get<double>();
    std::string digest = sha256_hex(voice + "\n" + text + "\n" + shortest(start) + "\n" + shortest(end));

    Json segment = unit;
    const Json* kept = nullptr;
    if (previous_segments.is_array()) {
      for (const auto& previous : previous_segments) {
        if (previous.value("input_digest", "") == digest && synthesis.has_clip(previous.value("audio_key", ""))) {
          kept = &previous;
        }
      }
    }
    if (kept) {
      segment["audio_key"] = (*kept)["audio_key"];
      segment["actual_duration"] = (*kept)["actual_duration"];
      segment["voice_rate"] = (*kept).value("voice_rate", PLAIN_RATE);
    } else {
      auto clip = synthesis.scratch / ("clip-" + std::to_string(i) + ".wav");
      int rate = PLAIN_RATE;
      double length = speak(synthesis.espeak, voice, rate, text, clip);
      double window = end - start;
      // The dubbed line should about fill its source window, as a translation written to the
      // line's length would.
      if (length > window * OVERRUN) {
        rate = std::min(HIGHEST_RATE, static_cast<int>(std::ceil(PLAIN_RATE * length / window)));
        length = speak(synthesis.espeak, voice, rate, text, clip);
      } else if (length < window - SHORTFALL) {
        rate = std::max(LOWEST_RATE, static_cast<int>(std::floor(PLAIN_RATE * length / (window - 0.15))));
        length = speak(synthesis.espeak, voice, rate, text, clip);
      }
      segment["audio_key"] = synthesis.store_clip(i, clip);
      segment["actual_duration"] = length;
      segment["voice_rate"] = rate;
    }
    segment["input_digest"] = digest;
    segment["duration_match"] = duration_match(segment, speech_activity);
    segments.push_back(std::move(segment));
  }
  return segments;
}

}  // namespace dubloom::cloud
