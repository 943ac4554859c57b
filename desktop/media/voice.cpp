// The voice track: each dubbed clip fitted to its slot, the clips streamed into one track
// with the silence between them, and one fixed gain for the whole track.
#include "media/editing.hpp"

#include "common/numbers.hpp"
#include "common/text.hpp"
#include "common/wav.hpp"
#include "platform/process.hpp"
#include "timeline/records.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <string>

namespace dubloom::media {

namespace fs = std::filesystem;

namespace {

const char* const INVALID_SLOT = "服务端返回的配音时间轴无效";
const char* const INVALID_TRIM = "配音边缘静音范围无效";
const char* const TOO_FAST = "配音超过允许语速，未强制加速或截断";
const char* const PAST_END = "配音调整后超出视频结尾，已停止合成以避免截断";
const char* const OVERLAP = "实测音频时间重叠，未截断台词";
const char* const WRONG_PCM = "配音PCM格式不一致";
const char* const TRACK_OVERRUN = "实际配音超出视频结尾，未截断台词";

// Seconds by which a trim may end after the clip's measured length.
constexpr double TRIM_TOLERANCE = 0.03;
constexpr double END_TOLERANCE = 0.01;

bool finite(double value) { return std::isfinite(value); }

// The fitted clip's length from its own header: frames ÷ rate, what FFprobe reports for it.
double wav_duration(const fs::path& file) { return wav::Reader(file).duration(); }

// A loudnorm value: a number, or its decimal text ("-23.45", "-inf").
double loudness_value(const Json& measurement, const char* key) {
  const auto found = measurement.find(key);
  if (found == measurement.end()) throw std::runtime_error(std::string("loudnorm printed no ") + key);
  if (found->is_number()) return found->get<double>();
  if (!found->is_string()) throw std::runtime_error(std::string("loudnorm printed an unreadable ") + key);
  const std::string text = found->get<std::string>();
  char* end = nullptr;
  // strtod also reads "-inf", which loudness_gain has to see as a non-finite value; text after the
  // number is ignored.
  const double value = std::strtod(text.c_str(), &end);
  if (end == text.c_str()) throw std::runtime_error(std::string("loudnorm printed an unreadable ") + key);
  return value;
}

}  // namespace

// Requiring start < end keeps the divisor in fit_measured_audio above zero. The end may lie up to
// one second past the output, because the fitted clip's real end is checked more tightly
// afterwards.
void check_slot(double start, double end, double output_duration) {
  if (!finite(start) || !finite(end) || start < 0 || start >= end || end > output_duration + 1)
    throw ClientError(INVALID_SLOT, "INVALID_TIMELINE");
}

// Judges the measured length, not the slot: in a 10 s output, a clip starting at 8 s passes with
// 2.005 s and is refused with 2.02 s.
void check_fitted_end(double start, double fitted, double output_duration) {
  if (start + fitted > output_duration + END_TOLERANCE) throw ClientError(PAST_END, "SPEECH_TOO_LONG");
}

// Turns the clip into a mono 16-bit file at VOICE_RATE, sped up just enough to fit its slot, and
// returns the length measured from that file. The clip is never cut to make it fit: needing more
// than FIT_SPEED_LIMIT, or ending too late, throws instead.
double fit_measured_audio(const fs::path& clip, double clip_duration, const fs::path& target,
                          double start, double end, double output_duration, const Progress& report,
                          const std::optional<Json>& trim_start, const std::optional<Json>& trim_end,
                          bool allow_slowdown) {
  check_slot(start, end, output_duration);

  double spoken = clip_duration;
  std::string filter;
  // A trim needs both edges; with only one given, the whole clip is used.
  if (trim_start && trim_end) {
    const bool numbers = trim_start->is_number() && trim_end->is_number();
    const double from = numbers ? trim_start->get<double>() : NAN;
    const double to = numbers ? trim_end->get<double>() : NAN;
    if (!numbers || !finite(from) || !finite(to) || from < 0 || from >= to ||
        to > clip_duration + TRIM_TOLERANCE)
      throw ClientError(INVALID_TRIM, "INVALID_TIMELINE");
    spoken = to - from;
    // atrim keeps the original timestamps, so asetpts restarts them at zero; otherwise the removed
    // lead could return as an offset.
    filter = "atrim=start=" + number_text(*trim_start) + ":end=" + number_text(*trim_end) +
             ",asetpts=PTS-STARTPTS,";
  }
  // Speech of 6 s in a 4 s slot gives 1.5. Speech of 3 s gives 0.75, which is raised to 1.0 unless
  // slowing down is allowed, and then only to SLOWEST_FIT if that is higher. A clip left short of
  // its slot is followed by silence in assemble_voice.
  const double ratio = std::max(allow_slowdown ? SLOWEST_FIT : 1.0, spoken / (end - start));
  if (ratio > FIT_SPEED_LIMIT) throw ClientError(TOO_FAST, "SPEECH_TOO_LONG");
  filter += "atempo=" + shortest(ratio);

  run({"-i", clip, "-af", filter, "-ar", VOICE_RATE, "-ac", 1, "-c:a", "pcm_s16le", target}, report, end);

  // The tempo filter need not hit the computed length exactly, so the written file decides.
  const double fitted = wav_duration(target);
  check_fitted_end(start, fitted, output_duration);
  return fitted;
}

double fit_audio(const fs::path& clip, const fs::path& target, double start, double end,
                 double output_duration, const Progress& report, const std::optional<Json>& trim_start,
                 const std::optional<Json>& trim_end, bool allow_slowdown) {
  // Checked here as well so that a bad slot fails before FFprobe is started.
  check_slot(start, end, output_duration);
  const double clip_duration = probe(clip).second;
  return fit_measured_audio(clip, clip_duration, target, start, end, output_duration, report, trim_start,
                            trim_end, allow_slowdown);
}

void assemble_voice(const std::vector<fs::path>& clips, const Json& segments, const fs::path& target,
                    double duration) {
  constexpr std::int64_t rate = VOICE_RATE;
  const std::int64_t total = round_half_even(duration * rate);
  wav::Writer out(target, wav::Format{1, VOICE_RATE, 2});
  // One second of 16-bit mono zeros, written repeatedly, so a long gap needs no larger buffer.
  const std::string silence(static_cast<std::size_t>(rate) * 2, '\0');
  auto write_silence = [&](std::int64_t samples) {
    while (samples > 0) {
      const std::int64_t piece = std::min<std::int64_t>(samples, rate);
      out.write(silence.data(), static_cast<std::size_t>(piece) * 2);
      samples -= piece;
    }
  };

  // Samples written to the track so far; each start is compared with it.
  std::int64_t cursor = 0;
  std::string block;
  // Surplus clips or segments are ignored, and segments that are not an array leave a track of
  // pure silence.
  const std::size_t count = std::min(clips.size(), segments.is_array() ? segments.size() : 0);
  for (std::size_t i = 0; i < count; ++i) {
    // Each position is rounded from the absolute start, so rounding errors do not add up along the
    // track.
    const std::int64_t s = round_half_even(timeline::number_field(segments[i], "start") * rate);
    // One sample of overlap is accepted as rounding. The cursor then stays where it is, and the
    // clip follows one sample late instead of overwriting anything.
    if (s < cursor - 1) throw ClientError(OVERLAP, "INVALID_TIMELINE");
    write_silence(std::max<std::int64_t>(0, s - cursor));
    cursor = std::max(cursor, s);

    wav::Reader clip(clips[i]);
    if (clip.channels() != 1 || clip.sample_width() != 2 || clip.sample_rate() != VOICE_RATE)
      throw ClientError(WRONG_PCM, "INVALID_TIMELINE");
    // Tested before any of this clip's samples are written; one sample past the end is tolerated,
    // which is why the closing silence is clamped at zero.
    if (cursor + static_cast<std::int64_t>(clip.frames()) > total + 1)
      throw ClientError(TRACK_OVERRUN, "SPEECH_TOO_LONG");
    while (const std::size_t frames = clip.read(static_cast<std::size_t>(rate), block)) {
      out.write(block.data(), block.size());
      cursor += static_cast<std::int64_t>(frames);
    }
  }
  write_silence(std::max<std::int64_t>(0, total - cursor));
  out.close();
}

// The gain in dB is the smaller of what reaches the loudness target and what the peak ceiling
// allows. With a target of -20 and a ceiling of -1, readings of -30 and -6 allow 10 and 5, so the
// result is 5.
Json loudness_gain(const Json& measurement) {
  const double integrated = loudness_value(measurement, "input_i");
  const double peak = loudness_value(measurement, "input_tp");
  // Silence measures as "-inf" and would ask for infinite gain, so it is left unchanged.
  if (!finite(integrated) || !finite(peak)) return 0;
  return std::min(LOUDNESS - integrated, TRUE_PEAK - peak);
}

void normalize_voice(const fs::path& voice, const fs::path& target, const Progress& /*report*/) {
  platform::ProcessSpec spec;
  // Started directly because start_run sets the log level to error, which would suppress the
  // report loudnorm prints to the log. The null output discards the filtered audio; only the
  // measurement is wanted.
  spec.argv = {binary("ffmpeg"), "-hide_banner", "-nostdin", "-i", path_text(voice), "-af",
               "loudnorm=I=-20:TP=-1:LRA=11:print_format=json", "-f", "null", "-"};
  const auto done = platform::run_captured(spec, std::chrono::hours(24 * 365));
  if (done.timed_out || done.status != 0)
    throw std::runtime_error("loudness measurement failed with status " + std::to_string(done.status));
  // Log lines come before the report, and its object is flat, so the last opening brace starts it.
  const auto brace = done.err.rfind('{');
  if (brace == std::string::npos) throw std::runtime_error("loudness measurement printed no JSON object");
  Json measurement;
  try {
    // Stream extraction stops after one JSON value, so log text following the object does no harm.
    std::istringstream in(done.err.substr(brace));
    in >> measurement;
  } catch (const Json::exception& e) {
    throw std::runtime_error(std::string("loudness measurement unreadable: ") + e.what());
  }
  if (!measurement.is_object()) throw std::runtime_error("loudness measurement printed no JSON object");
  const Json gain = loudness_gain(measurement);
  // No progress: the gain pass is short next to everything else composition runs.
  run({"-i", voice, "-af", "volume=" + number_text(gain) + "dB", "-c:a", "pcm_s24le", target});
}

}  // namespace dubloom::media
