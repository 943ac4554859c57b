// The cloud's own steps, run by the worker: recognition, translation, speech synthesis and
// subtitle alignment. Each is a function of what the earlier steps left; a failure is a
// StepFailure whose text the step record shows.
#pragma once

#include "common/json.hpp"

#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>

namespace dubloom::cloud {

struct StepFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Units {"id", "start", "end", "source_text", "subtitle_origin"}: the cues of a subtitle
// manifest that carries them, else the speech activity intervals of the vocals (short pauses
// joined, very short bursts dropped, long stretches split).
Json recognize(const Json& materials, const Json& speech_activity);

// The units with "text" (what is spoken) and "translated_text" (the subtitle, visibly marked
// as a stand-in translation) in the target language's script.
Json translate(const Json& units, const std::string& language);

// One clip per unit, written by the synthesiser. store_clip(index, wav path) stores a clip
// and returns its object key; a unit whose "input_digest" is among the previous segments keeps
// its clip (a retry redoes only what is missing). Returns the timing segments.
struct Synthesis {
  std::string espeak;  // the synthesiser program
  std::filesystem::path scratch;
  std::function<std::string(std::size_t index, const std::filesystem::path& clip)> store_clip;
  std::function<bool(const std::string& key)> has_clip;
};
Json synthesize(const Synthesis& synthesis, const Json& units, const std::string& language,
                const Json& speech_activity, const Json& previous_segments);

// The timing manifest of the segments for a source duration in plan version 4, 6 or 7:
// {"timing_version", "planned_segments", "retiming", "output_duration", …}.
Json align(const Json& segments, double duration, int version);

}  // namespace dubloom::cloud
