// The FFmpeg tool runner: finding the tools under the application root, probing files,
// running one FFmpeg command with progress, and turning a failed run into a ClientError
// with an entry in the media diagnostic log. Source preparation (silent picture file,
// 32 kHz mono source track, language samples, reference clips) builds on it.
#pragma once

#include "common/error.hpp"
#include "common/json.hpp"

#include <cstddef>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace dubloom::media {

// Progress of a media operation as an integer percentage. run() never reports above 99.
using Progress = std::function<void(int)>;

// One FFmpeg argument, converted to its text when it is made: text as it is, paths as their
// UTF-8 text (which the process layer hands to the system as the native name), integers as
// digits, doubles in the shortest decimal form (10.0, 0.1, 1e-05), JSON numbers by their own
// kind (an integer stays an integer).
class Arg {
 public:
  Arg(const char* text) : text_(text) {}
  Arg(std::string text) : text_(std::move(text)) {}
  Arg(std::string_view text) : text_(text) {}
  Arg(const std::filesystem::path& path);  // the path as UTF-8 text
  Arg(double value);
  Arg(float value) : Arg(static_cast<double>(value)) {}
  template <typename Integer,
            std::enable_if_t<std::is_integral_v<Integer> && !std::is_same_v<Integer, bool> &&
                                 !std::is_same_v<Integer, char>,
                             int> = 0>
  Arg(Integer value) : text_(std::to_string(value)) {}
  Arg(const Json& number);  // a JSON number; throws std::invalid_argument otherwise
  Arg(bool) = delete;

  const std::string& text() const noexcept { return text_; }

 private:
  std::string text_;
};

using Args = std::vector<Arg>;

// The texts of the arguments, in order.
std::vector<std::string> texts(const Args& args);

// The path of the tool "ffmpeg" or "ffprobe" under the application root:
// exec/win/<name>.exe on Windows, else exec/mac/<name>; when running from the source tree
// on a non-Windows system, exec/mac/<architecture>/<name> is preferred when it exists.
// Throws ClientError "MISSING_MEDIA_TOOL" when the file is not there.
std::string binary(std::string_view name);

// first: FFprobe's {"format": …, "streams": […]} document as it printed it;
// second: the format's "duration" in seconds, finite and > 0.
using ProbeResult = std::pair<Json, double>;

// Reads a file's streams and duration with FFprobe (45 s limit, then the child is killed).
// Any failure but a missing tool: ClientError "无法读取有效媒体时长，请检查文件".
ProbeResult probe(const std::filesystem::path& file);

// The media info record {"duration", "has_video", "has_audio"[, "format_name",
// "audio_codec", "sample_rate", "channels"]} of a file; refuses two or more audio streams.
Json upload_info(const std::filesystem::path& file);

// The media info record built from a probe result (what upload_info returns).
Json media_info(const ProbeResult& probed);

// Runs ffmpeg -nostdin -hide_banner -loglevel error -y -progress pipe:1 <args...>.
// With a non-zero duration (seconds of output expected), reports out_time_us progress as
// a percentage capped at 99 on the calling thread. A non-zero exit raises media_error().
// cwd: the child's working directory (empty: this process's).
void run(const Args& args, const Progress& report = {}, double duration = 0,
         const std::filesystem::path& cwd = {});

// One FFmpeg command as run() runs it, started by start_run() and brought to its end by
// finish(), so that the caller can do other work while the child starts and runs. Its
// progress waits in the pipe until finish() reads it. Dropped unfinished, the child is asked
// to stop, killed after 5 s, and no log entry is written.
class Running {
 public:
  Running(Running&&) noexcept;
  Running& operator=(Running&&) noexcept;
  ~Running();

  // Reads the progress (as run() does), waits for the child's end and raises media_error()
  // on a non-zero exit. Once only.
  void finish(const Progress& report = {}, double duration = 0);

 private:
  struct State;
  explicit Running(std::unique_ptr<State> state);
  friend Running start_run(const Args& args, const std::filesystem::path& cwd);
  std::unique_ptr<State> state_;
};

// Starts ffmpeg -nostdin -hide_banner -loglevel error -y -progress pipe:1 <args...>.
Running start_run(const Args& args, const std::filesystem::path& cwd = {});

// The last lines of a child's error stream (each with its line end), bounded, safe to
// append from one thread and copy from another.
class ErrorTail {
 public:
  static constexpr std::size_t LINES = 30;
  void append(std::string line);
  std::vector<std::string> lines() const;

 private:
  mutable std::mutex lock_;
  std::deque<std::string> lines_;
};

// Classifies a failed FFmpeg run (its error tail lines, its exit status, negative for a
// signal, and the caller's arguments) and writes one sanitised entry into the media
// diagnostic log. Codes: "MEDIA_NO_SPACE", "MEDIA_PERMISSION", "MEDIA_DECODE_FAILED",
// "MEDIA_FAILED". Besides the listed phrases, a run with -xerror that FFmpeg stopped with
// status 1 on a decoder's own message ("[aac @ 0x…] …") is a decode failure.
ClientError media_error(const std::vector<std::string>& tail, int status, const Args& args);
ClientError media_error(const std::vector<std::string>& tail, int status,
                        const std::vector<std::string>& args);

// The tail as it goes into the log: web addresses, absolute-path arguments (longest
// first) and the home directory replaced.
std::string sanitize(std::string_view text, const std::vector<std::string>& args);

// The media diagnostic log file ("media.log" in the platform log folder).
std::filesystem::path log_path();

// ---- Source preparation ----

constexpr double LONGEST_SOURCE = 43200;               // seconds
constexpr unsigned long long LARGEST_TRACK = 2147483648ULL;    // bytes
constexpr unsigned long long LARGEST_PICTURE = 5368709120ULL;  // bytes

struct Prepared {
  std::filesystem::path silent;  // <workspace>/silent.mp4
  std::filesystem::path source;  // <workspace>/source.wav
};

// Splits the source video into "silent.mp4" (first picture stream, copied or re-encoded to
// H.264) and "source.wav" (first sound stream, 32 kHz mono 16-bit), rebuilding the track by
// audio recovery when it cannot be decoded; publishes both only after size and duration
// checks. recovery_report, when given, receives progress while the recovery runs.
Prepared prepare(const std::filesystem::path& source, const std::filesystem::path& workspace,
                 const Progress& report, const Progress& recovery_report = {});

// Cuts "language_sample_{0,1,2}.wav" (24 kHz mono, at most 30 s each, starting near the
// first loud block after 0, d/3 and 2d/3) from a 24/32 kHz mono 16-bit WAV source track.
std::vector<std::filesystem::path> language_samples(const std::filesystem::path& track,
                                                    const std::filesystem::path& workspace,
                                                    const Progress& report);

// Cuts a 24 kHz mono reference clip of min(length, duration - start) seconds from start.
// start and length are JSON numbers so that an integer stays an integer in the arguments.
std::filesystem::path reference(const std::filesystem::path& source,
                                const std::filesystem::path& target, const Progress& report,
                                const Json& start = 0, const Json& length = 15);

}  // namespace dubloom::media
