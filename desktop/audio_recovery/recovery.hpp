// Rebuilds the 32 kHz mono source track of a video whose audio cannot be decoded end to end:
// independent 10-second windows, every decoded frame placed at its own position, short
// retries of the gaps, silence where nothing decodes, and a report of what stayed silent.
#pragma once

#include "common/json.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace dubloom::audio_recovery {

inline constexpr std::int64_t RATE = 32000;
inline constexpr const char* REPORT = "audio-recovery.json";
// One decoded frame in FFmpeg's log (ashowinfo after the format conversion).
inline constexpr const char* FRAME =
    R"(Parsed_ashowinfo.*?pts:(-?\d+)\s+pts_time:[^ ]+.*?rate:32000\s+nb_samples:(\d+))";

// Samples per decoding window (10 s), per retry piece (1 s), and the shortest gap retried (0.1 s).
inline constexpr std::int64_t WINDOW = 320000;
inline constexpr std::int64_t PIECE = 32000;
inline constexpr std::int64_t SHORTEST_RETRY = 3200;

// A half-open interval [start, end) of sample indices.
struct Interval {
  std::int64_t start = 0;
  std::int64_t end = 0;
  friend bool operator==(const Interval&, const Interval&) = default;
};

// Samples decoded at an absolute position: little-endian signed 16-bit mono PCM.
struct Frame {
  std::int64_t position = 0;
  std::string pcm;
};

using Progress = std::function<void(int)>;

// The stretches of [0, total) that no interval of the coverage reaches, in order.
std::vector<Interval> gaps(std::vector<Interval> coverage, std::int64_t total);

// Decodes `count` samples from sample `first` of the source's first audio stream in its own
// FFmpeg process (30 s limit) and returns the frames that arrived whole, clipped to the window.
// Raises ClientError "MEDIA_RECOVERY_TIMEOUT", "MEDIA_PERMISSION" or "MEDIA_RECOVERY_FAILED".
std::vector<Frame> decode_window(const std::string& ffmpeg, const std::filesystem::path& source,
                                 std::int64_t first, std::int64_t count);

// Writes the rebuilt track (round(duration × RATE) samples, silence where nothing decoded) to
// `target` and returns the recovery report. Raises ClientError "MEDIA_DECODE_FAILED" when not
// one sample decoded (the target is then all silence and must be discarded).
Json recover(const std::filesystem::path& source, const std::filesystem::path& target,
             double duration, const std::string& ffmpeg, const Progress& report = {});

// The stored report of a task workspace when it is valid and reports some silence, else null.
Json read_report(const std::filesystem::path& directory);

// The stored form of a report: one line of UTF-8 JSON, ", " and ": " separators, no line end.
std::string report_text(const Json& report);

}  // namespace dubloom::audio_recovery
