/*
 * Runs FFmpeg once per stretch of audio and reads its log and raw output side by side: the log
 * gives each frame's position and length, the output holds the samples in the same order.
 * recover() places those frames in a Window, decodes the larger gaps again in short pieces, writes
 * the PCM and lists what stayed uncovered; read_report() later checks and loads that list.
 * Coverage is counted from the window's start, while Frame positions and the silent list count
 * from the start of the track. Windows must run in time order, because the writer appends and
 * silent intervals are joined only with the last one.
 */
#include "audio_recovery/recovery.hpp"

#include "common/error.hpp"
#include "common/numbers.hpp"
#include "common/text.hpp"
#include "common/wav.hpp"
#include "platform/files.hpp"
#include "platform/pattern.hpp"
#include "platform/process.hpp"


#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cmath>
#include <iterator>
#include <limits>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string_view>

namespace dubloom::audio_recovery {
namespace {

constexpr auto DECODE_LIMIT = std::chrono::seconds(30);

// Lower-cased phrases of decoder failures that leave a window silent instead of failing it.
constexpr std::array<std::string_view, 6> TOLERATED = {
    "error submitting packet", "invalid data",         "decoding error",
    "error while decoding",    "error reinitializing filters", "nothing was written",
};

// The compiled frame pattern, shared read-only by every decode.
const platform::Pattern& frame_pattern() {
  // Built on the first call only; initialization of a local static is thread-safe, so concurrent
  // first decodes share one pattern.
  static const platform::Pattern pattern(FRAME);
  return pattern;
}

// A decimal integer of the log, saturated to the 64-bit range.
std::int64_t log_integer(std::string_view digits) {
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  (void)end;
  // On overflow from_chars leaves value at 0, which would pass a huge sample count off as an empty
  // frame. Saturated instead, such a count fails the length check in decode_window().
  if (error == std::errc::result_out_of_range)
    return digits.starts_with('-') ? std::numeric_limits<std::int64_t>::min()
                                   : std::numeric_limits<std::int64_t>::max();
  return value;
}

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t sum = 0;
  // Addition overflows only when both operands have the same sign, so the sign of b alone tells
  // which limit was passed.
  if (__builtin_add_overflow(a, b, &sum))
    return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  return sum;
}

// Changes only the bytes A to Z and ignores the locale, so UTF-8 text inside the log keeps its
// bytes and its length.
std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// FFmpeg could not open the source for lack of rights. Newer builds say "Error opening input
// ... Permission denied" on one line; the 5.1 build we ship prints "<source>: Permission
// denied" on a line of its own.
bool permission_refused(std::string_view log, const std::string& source) {
  static constexpr std::array<std::string_view, 2> REASONS = {"Permission denied",
                                                              "Operation not permitted"};
  std::size_t start = 0;
  // The last line needs no line feed: stop then becomes log.size() and start moves one past it,
  // which ends the loop.
  while (start <= log.size()) {
    auto stop = log.find('\n', start);
    if (stop == std::string_view::npos) stop = log.size();
    auto line = log.substr(start, stop - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    const auto opening = line.find("Error opening input");
    for (const auto reason : REASONS) {
      if (opening != std::string_view::npos &&
          line.find(reason, opening + std::string_view("Error opening input").size()) !=
              std::string_view::npos)
        return true;
      // The length must match exactly, so the line holds the source, ": " and the reason and
      // nothing else. For the source /v/a.mp4 that is "/v/a.mp4: Permission denied"; the same
      // words inside a longer message do not count.
      if (line.size() == source.size() + 2 + reason.size() && line.starts_with(source) &&
          line.substr(source.size(), 2) == ": " && line.ends_with(reason))
        return true;
    }
    start = stop + 1;
  }
  return false;
}

// One window being rebuilt: its PCM (silence until filled) and the samples already covered,
// kept sorted and merged.
struct Window {
  std::int64_t first = 0;
  std::int64_t count = 0;
  std::string pcm;
  // Sample indices relative to first, not to the track. cover() keeps neighbours apart by at least
  // one sample, because touching ranges are merged.
  std::vector<Interval> coverage;

  Window(std::int64_t first_sample, std::int64_t samples)
      : first(first_sample), count(samples), pcm(static_cast<std::size_t>(samples) * 2, '\0') {}

  // The search finds the first interval that ends at or after the new range's start, and the loop
  // then absorbs each one that overlaps or touches it. With [0,10) and [20,30) covered, adding
  // [10,20) leaves the single interval [0,30).
  void cover(Interval range) {
    auto at = std::lower_bound(coverage.begin(), coverage.end(), range,
                               [](const Interval& a, const Interval& b) { return a.end < b.start; });
    auto last = at;
    while (last != coverage.end() && last->start <= range.end) {
      range.start = std::min(range.start, last->start);
      range.end = std::max(range.end, last->end);
      ++last;
    }
    at = coverage.erase(at, last);
    coverage.insert(at, range);
  }

  // The first frame to reach a sample wins: later frames fill only what is still missing.
  void fill(const std::vector<Frame>& frames) {
    for (const auto& frame : frames) {
      // Negative when the frame starts before the window. A frame of 1024 samples starting 100
      // before it has offset -100 and range [0,924), and its copy begins at sample 100 of the
      // frame.
      const auto offset = frame.position - first;  // window-relative start of the frame
      const auto length = static_cast<std::int64_t>(frame.pcm.size() / 2);
      const Interval range{std::max<std::int64_t>(0, offset),
                           std::min<std::int64_t>(count, offset + length)};
      if (range.end <= range.start) continue;
      // The holes are computed before cover() adds this frame, so one frame can fill several
      // holes. Both ends are clipped to the hole and to the range, which keeps the copy inside
      // both buffers; the factor 2 turns samples into bytes.
      for (const auto& hole : gaps(coverage, count)) {
        const auto from = std::max(hole.start, range.start);
        const auto to = std::min(hole.end, range.end);
        if (from >= to) continue;
        std::copy_n(frame.pcm.data() + 2 * (from - offset), 2 * (to - from),
                    pcm.data() + 2 * from);
      }
      cover(range);
    }
  }
};

}  // namespace

// Sorts its own copy, then moves a cursor along the end of what is covered so far. With total 400
// and coverage [100,200) and [150,300), it reports [0,100) and [300,400); the overlap adds nothing
// because the cursor already stands at 200. Intervals may overlap, repeat or reach outside
// [0,total).
std::vector<Interval> gaps(std::vector<Interval> coverage, std::int64_t total) {
  std::sort(coverage.begin(), coverage.end(), [](const Interval& a, const Interval& b) {
    return a.start != b.start ? a.start < b.start : a.end < b.end;
  });
  std::vector<Interval> missing;
  std::int64_t cursor = 0;
  for (const auto& interval : coverage) {
    const auto start = std::max<std::int64_t>(0, interval.start);
    const auto end = std::min(total, interval.end);
    if (end <= cursor) continue;
    if (start > cursor) missing.push_back({cursor, start});
    cursor = std::max(cursor, end);
  }
  if (cursor < total) missing.push_back({cursor, total});
  return missing;
}

// Input is read 0.1 s longer than asked, and atrim cuts it back to the wanted length. ashowinfo
// comes after aresample, so the logged counts describe the 32 kHz mono samples that reach the
// pipe. It logs at info level, so a quieter loglevel would leave no frames to match. The s16le
// output has no header, so byte 0 is the first sample.
std::vector<Frame> decode_window(const std::string& ffmpeg, const std::filesystem::path& source,
                                 std::int64_t first, std::int64_t count) {
  const double length = static_cast<double>(count) / static_cast<double>(RATE);
  platform::ProcessSpec command;
  command.argv = {ffmpeg,
               "-nostdin",
               "-hide_banner",
               "-loglevel",
               "info",
               "-fflags",
               "+discardcorrupt",
               "-ss",
               shortest(static_cast<double>(first) / static_cast<double>(RATE)),
               "-t",
               shortest(length + 0.1),
               "-i",
               path_text(source),
               "-map",
               "0:a:0",
               "-vn",
               "-sn",
               "-dn",
               "-af",
               "atrim=duration=" + shortest(length) + ",aresample=32000:osf=s16:ochl=mono,ashowinfo",
               "-c:a",
               "pcm_s16le",
               "-f",
               "s16le",
               "pipe:1"};
  const auto done = platform::run_captured(command, DECODE_LIMIT);
  if (done.timed_out)
    throw ClientError("音频分段恢复超时，请检查原视频和本机运行状态", "MEDIA_RECOVERY_TIMEOUT");
  // Bytes that are not UTF-8 never take part in a match: every pattern and phrase is ASCII.
  const std::string_view log = done.err;
  // Checked before frames or exit status: lack of access concerns the whole source, and retrying
  // other windows would not help.
  if (permission_refused(log, path_text(source)))
    throw ClientError("无法读取原视频，请检查文件访问权限", "MEDIA_PERMISSION");

  std::vector<Frame> frames;
  const auto& pattern = frame_pattern();
  std::vector<std::pair<std::size_t, std::size_t>> groups;
  const std::uint64_t output = done.out.size();
  // Bytes of output taken by the frames matched so far. It must advance for frames outside the
  // window too, or later frames would receive the wrong samples.
  std::uint64_t offset = 0;
  std::size_t from = 0;
  while (from <= log.size() && pattern.search(log, from, groups)) {
    const auto group = [&](std::size_t i) { return log.substr(groups[i].first, groups[i].second - groups[i].first); };
    const auto p = log_integer(group(1));
    const auto k = log_integer(group(2));
    from = groups[0].second;
    // Stopping here also keeps offset at or below output, so the unsigned subtraction cannot wrap
    // on the next match.
    if (static_cast<std::uint64_t>(k) > (output - offset) / 2) break;  // frame cut short
    // Clips the frame to [0,count). With p = -512 and k = 1024, left is 0 and right is 512, so the
    // first 1024 bytes are skipped and the next 1024 are kept at position first.
    const auto left = std::max<std::int64_t>(0, p);
    const auto right = std::min(count, saturating_add(p, k));
    if (right > left) {
      const auto begin = offset + 2 * static_cast<std::uint64_t>(left - p);
      frames.push_back({first + left, done.out.substr(begin, 2 * static_cast<std::size_t>(right - left))});
    }
    offset += 2 * static_cast<std::uint64_t>(k);
  }

  // A nonzero exit status is ignored once any frame was kept. With no frame, a tolerated phrase
  // gives an empty list, which the caller treats as a gap.
  if (frames.empty() && done.status != 0) {
    const auto lowered = lower_ascii(log);
    const bool tolerated = std::any_of(TOLERATED.begin(), TOLERATED.end(), [&](auto phrase) {
      return lowered.find(phrase) != std::string::npos;
    });
    if (!tolerated)
      throw ClientError("媒体工具无法执行音频恢复，请检查安装包和原视频", "MEDIA_RECOVERY_FAILED");
  }
  return frames;
}

// An exception from any window or retry ends the whole recovery; only missing frames turn into
// silence. A total of zero or less skips the loop and ends in MEDIA_DECODE_FAILED, as decoded
// stays 0.
Json recover(const std::filesystem::path& source, const std::filesystem::path& target,
             double duration, const std::string& ffmpeg, const Progress& report) {
  const std::int64_t total = round_half_even(duration * static_cast<double>(RATE));
  wav::Writer writer(target, {.channels = 1, .sample_rate = static_cast<int>(RATE), .sample_width = 2});
  std::vector<Interval> silent;
  std::int64_t decoded = 0;
  for (std::int64_t s = 0; s < total; s += WINDOW) {
    const auto n = std::min(WINDOW, total - s);
    Window window(s, n);
    window.fill(decode_window(ffmpeg, source, s, n));
    // gaps() returns a new list, so fill() may change the coverage while the loop runs. A hole of
    // 70000 samples is retried as 32000, 32000 and 6000. Each hole gets one round of retries.
    for (const auto& hole : gaps(window.coverage, n)) {
      if (hole.end - hole.start < SHORTEST_RETRY) continue;
      for (auto piece = hole.start; piece < hole.end; piece += PIECE)
        window.fill(decode_window(ffmpeg, source, s + piece, std::min(PIECE, hole.end - piece)));
    }
    std::int64_t missing = 0;
    for (const auto& hole : gaps(window.coverage, n)) {
      missing += hole.end - hole.start;
      const Interval shifted{s + hole.start, s + hole.end};
      // Joins silence that runs across a window boundary: [300000,320000) from the first window
      // and [320000,325000) from the second become [300000,325000).
      if (!silent.empty() && silent.back().end == shifted.start)
        silent.back().end = shifted.end;
      else
        silent.push_back(shifted);
    }
    decoded += n - missing;
    writer.write(window.pcm.data(), window.pcm.size());
    // Held at 99 because closing the file and the final check still follow. A total of 800000
    // samples reports 40, 80 and 99.
    if (report) report(static_cast<int>(std::min<std::int64_t>(99, (s + n) * 100 / total)));
  }
  writer.close();
  // Decided only after all windows, since a single silent window is acceptable. Samples that
  // decoded as quiet audio count as decoded.
  if (decoded == 0)
    throw ClientError("整条音轨均无法恢复，未生成全静音素材；请重新获取原视频", "MEDIA_DECODE_FAILED");

  std::int64_t silence = 0;
  Json intervals = Json::array();
  for (const auto& interval : silent) {
    silence += interval.end - interval.start;
    intervals.push_back({{"start", static_cast<double>(interval.start) / static_cast<double>(RATE)},
                         {"end", static_cast<double>(interval.end) / static_cast<double>(RATE)}});
  }
  Json result;
  result["version"] = 1;
  result["duration"] = duration;
  result["silence_seconds"] = static_cast<double>(silence) / static_cast<double>(RATE);
  result["intervals"] = std::move(intervals);
  return result;
}

Json read_report(const std::filesystem::path& directory) {
  const auto finite = [](const Json& value) {
    return value.is_number() && std::isfinite(value.get<double>());
  };
  // Everything that throws below, such as malformed JSON, ends in the same null as a report that
  // fails a check.
  try {
    // Far above the report of a 12-hour source with a gap in every tenth of a second.
    constexpr std::size_t MAX_REPORT_BYTES = 64u << 20;
    const std::string text = platform::read_small_file(directory / REPORT, MAX_REPORT_BYTES);
    JsonLimits limits;
    limits.max_bytes = MAX_REPORT_BYTES;
    Json data = parse(text, limits);
    if (!data.is_object()) return nullptr;
    const auto version = data.find("version");
    // Compared as a double, so both 1 and 1.0 are accepted.
    if (version == data.end() || !version->is_number() || version->get<double>() != 1.0)
      return nullptr;
    const auto silence = data.find("silence_seconds");
    if (silence == data.end() || !finite(*silence)) return nullptr;
    const auto intervals = data.find("intervals");
    if (intervals == data.end() || !intervals->is_array()) return nullptr;
    for (const auto& row : *intervals) {
      if (!row.is_object()) return nullptr;
      const auto start = row.find("start");
      const auto end = row.find("end");
      if (start == row.end() || end == row.end() || !finite(*start) || !finite(*end))
        return nullptr;
      const auto total = data.find("duration");
      if (total == data.end() || !total->is_number()) return nullptr;
      const double a = start->get<double>();
      const double b = end->get<double>();
      // The tolerance is needed because recover() rounds the track to whole samples. A duration of
      // 1.00002 s becomes 32001 samples, so silence up to the end stops at 1.00003125 s, past the
      // duration.
      if (!(0 <= a && a < b && b <= total->get<double>() + 0.001)) return nullptr;
    }
    if (!(silence->get<double>() > 0)) return nullptr;
    return data;
  } catch (...) {
    return nullptr;
  }
}

std::string report_text(const Json& report) { return dump(report, JsonStyle::spaced); }

}  // namespace dubloom::audio_recovery
