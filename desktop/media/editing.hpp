// The FFmpeg steps a composition is made of: fitting each dubbed clip to its slot, the voice
// track and its loudness, the mix over the background cut into retiming sections, the picture
// retiming filters, the subtitle files and the picture's colour. Which of them a plan needs,
// and with which sections, the composition module decides (from the plan's timing version).
//
// Numbers placed into filters and arguments keep their kind: a value the plan holds as an
// integer is written as digits, a double in the shortest decimal form with ".0" on whole
// values; that is why durations and window values are passed as JSON numbers here.
#pragma once

#include "common/json.hpp"
#include "media/media.hpp"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace dubloom::media {

inline constexpr int VOICE_RATE = 24000;          // fitted clips and the voice track
inline constexpr int MIX_RATE = 48000;            // the mixed track
inline constexpr double FIT_SPEED_LIMIT = 1.4 + 0.001;  // 1.4009999999999998
inline constexpr double SLOWEST_FIT = 0.95;       // lowest tempo when slow-down is allowed
inline constexpr double LOUDNESS = -20;           // LUFS
inline constexpr double TRUE_PEAK = -1;           // dBTP
inline constexpr double LOUDNESS_RANGE = 11;      // LU

// ---- Voice track ----

// Brings one clip to its slot [start, end] on the output timeline: trims it to
// [trim_start, trim_end] when both are given and plays it at tempo
// max(floor, spoken length / slot length) (floor 0.95 with slow-down, else 1.0), never
// faster than FIT_SPEED_LIMIT and never cut. Writes 24 kHz mono 16-bit PCM to the target.
// Returns the fitted clip's duration in seconds.
double fit_audio(const std::filesystem::path& clip, const std::filesystem::path& target,
                 double start, double end, double output_duration, const Progress& report,
                 const std::optional<Json>& trim_start = std::nullopt,
                 const std::optional<Json>& trim_end = std::nullopt, bool allow_slowdown = false);

// The checks of a slot before fitting (finite, 0 ≤ start < end ≤ output + 1: else
// "INVALID_TIMELINE") and of the fitted clip's end (at most output + 0.01: else
// "SPEECH_TOO_LONG").
void check_slot(double start, double end, double output_duration);
void check_fitted_end(double start, double fitted, double output_duration);

// The same with the clip's probed duration already known (composition measures every clip
// first).
double fit_measured_audio(const std::filesystem::path& clip, double clip_duration,
                          const std::filesystem::path& target, double start, double end,
                          double output_duration, const Progress& report,
                          const std::optional<Json>& trim_start, const std::optional<Json>& trim_end,
                          bool allow_slowdown);

// Streams the fitted clips, each at its segment's "start", and the silence around them into
// one 24 kHz mono 16-bit WAV of round(duration × 24000) samples (one more when the last clip
// uses the one-sample tolerance). Memory stays constant: one second of silence, one-second
// copy blocks. Clips and segments pair up to the shorter list.
void assemble_voice(const std::vector<std::filesystem::path>& clips, const Json& segments,
                    const std::filesystem::path& target, double duration);

// The gain in dB that brings a loudnorm measurement (its JSON object, "input_i" and
// "input_tp") to -20 LUFS without lifting the true peak above -1 dBTP; the integer 0 when
// either value is not finite (a silent track).
Json loudness_gain(const Json& measurement);

// Measures the voice track once and writes it at that one fixed gain as 24-bit PCM.
void normalize_voice(const std::filesystem::path& voice, const std::filesystem::path& target,
                     const Progress& report);

// ---- Background mix ----

// The filter graph of mix_audio: the voice (input 0) over the background (input 1), the
// background cut into the given retiming sections and each stretched by its extension; with
// no sections (null or empty) the background is only resampled.
std::string mix_graph(const Json& sections);

// Mixes the voice over the background into a 48 kHz 16-bit WAV exactly output_duration
// long; returns the target. ClientError "BACKGROUND_AUDIO_INVALID" for a background
// without sound.
std::filesystem::path mix_audio(const std::filesystem::path& voice,
                                const std::filesystem::path& background,
                                const std::filesystem::path& target, const Json& output_duration,
                                const Progress& report, const Json& sections = Json::array());

// ---- Picture retiming ----

// A frame rate as an exact fraction in lowest terms.
struct FrameRate {
  long long numerator = 0;
  long long denominator = 1;
  double value() const { return static_cast<double>(numerator) / static_cast<double>(denominator); }
  std::string text() const;  // "30000/1001", or "25" for 50/2
};

// The frame rate of a video stream record ("avg_frame_rate" when present and non-empty,
// else "r_frame_rate", else "0"): nothing when it cannot be read or lies outside 1–120.
std::optional<FrameRate> usable_frame_rate(const Json& stream);

// The motion-interpolation chain that follows timestamp stretching, ending in
// ",". ClientError "INVALID_TIMELINE" for an unusable frame rate.
std::string motion_interpolation(const Json& stream, const Json& output_duration);

// The per-section retiming graph over the given sections, last output "[retimed]", ending in
// ";". ClientError "INVALID_TIMELINE" for an unusable frame rate or when no section keeps a
// frame.
std::string local_video_filter(const Json& stream, const Json& sections, const Json& output_duration);

// The timestamp offsets of the windows, ending in ","; empty without
// windows.
std::string time_filter(const Json& windows);

// ---- Subtitles ----

// The SRT time stamp HH:MM:SS,mmm (milliseconds rounded half to even).
std::string stamp(double seconds);

// The SRT text of a row: translated and source text on their own lines, without tags, brace
// blocks, carriage returns or empty lines, trimmed.
std::string srt_cleaned(const Json& row);

// The whole SRT file of the timed subtitle rows, with line feeds as line ends.
std::string srt_text(const Json& rows);

// Writes "subtitles.srt" and then "subtitles.ass" of the rows into the directory.
void write_subtitles(const std::filesystem::path& directory, const Json& rows);

// ---- The picture's colour ----

// The HDR tone-mapping chain for a picture whose transfer is smpte2084 or arib-std-b67.
extern const char* const TONE_MAPPING;

// True when the video stream record's "color_transfer" is an HDR transfer.
bool is_hdr(const Json& stream);

// The colour tag arguments of the encode for the video stream record.
Args colour_arguments(const Json& stream);

// ---- Clips side by side ----

// How many clips composition measures and fits at the same time.
unsigned fit_workers();

// Runs work(i) for every i below count on up to `workers` threads (the caller's included);
// finished(n) is called on the caller's thread with the number done so far. When work fails,
// no further index starts and the failure of the lowest failed index is raised once all
// threads have stopped.
void for_each_index(std::size_t count, unsigned workers, const std::function<void(std::size_t)>& work,
                    const std::function<void(std::size_t)>& finished = {});

}  // namespace dubloom::media
