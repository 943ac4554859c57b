// The filter texts of composition: the background mix with its retimed sections, and the
// picture retiming of versions 4/6 (timestamp offsets, motion interpolation) and 7 (one
// graph per section). They compute text only.
#include "media/editing.hpp"

#include "common/numbers.hpp"
#include "timeline/records.hpp"
#include "timeline/timeline.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <string>

namespace dubloom::media {

namespace {

// Turns plan records into FFmpeg filter strings. The section builders split an input into one
// labelled branch per section, trim and stretch each branch by its extension, and join the
// branches with concat in list order. Frame rates are parsed into exact fractions, whose text goes
// into the filters while their double value serves the arithmetic. The builders that need a rate
// fetch it first and throw before composing anything. No mutable state is shared, so they can be
// called in any order.
const char* const UNUSABLE_RATE_SMOOTH = "原视频帧率无法用于平滑补帧，请重新导出后重试";
const char* const UNUSABLE_RATE = "视频帧率无效";
const char* const SHORTER_THAN_A_FRAME = "视频短于一帧，无法合成";

constexpr double LOWEST_RATE = 1;
constexpr double HIGHEST_RATE = 120;

bool has_windows(const Json& windows) { return windows.is_array() && !windows.empty(); }

// A section bound, always written as a double.
std::string bound(const Json& section, const char* key) {
  return shortest(timeline::number_field(section, key));
}

// Digits only, without sign; false on overflow.
bool read_digits(std::string_view text, long long& value) {
  // An empty part is malformed, which rejects rates such as "30/" and "/1".
  if (text.empty()) return false;
  value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    // Tests before multiplying, because signed overflow would be undefined behaviour.
    if (value > (std::numeric_limits<long long>::max() - (c - '0')) / 10) return false;
    value = value * 10 + (c - '0');
  }
  return true;
}

// Clears ok on overflow but never sets it, so the caller must start it as true. 10^18 is the
// largest power that fits; 19 digits fail.
long long power_of_ten(std::size_t digits, bool& ok) {
  long long value = 1;
  for (std::size_t i = 0; i < digits; ++i) {
    if (value > std::numeric_limits<long long>::max() / 10) {
      ok = false;
      return 1;
    }
    value *= 10;
  }
  return value;
}

// "N/D", "N" or "N.F" as an exact fraction in lowest terms; nothing when malformed or with a
// zero denominator.
std::optional<FrameRate> read_rate(std::string_view text) {
  long long numerator = 0;
  long long denominator = 1;
  const auto slash = text.find('/');
  const auto point = text.find('.');
  if (slash != std::string_view::npos) {
    if (!read_digits(text.substr(0, slash), numerator) || !read_digits(text.substr(slash + 1), denominator))
      return std::nullopt;
  } else if (point != std::string_view::npos) {
    const auto whole = text.substr(0, point);
    const auto fraction = text.substr(point + 1);
    long long w = 0;
    long long f = 0;
    // Either side of the point may be missing, but not both: "25." and ".5" are read, "." is not.
    if ((whole.empty() && fraction.empty()) || (!whole.empty() && !read_digits(whole, w)) ||
        (!fraction.empty() && !read_digits(fraction, f)))
      return std::nullopt;
    bool ok = true;
    denominator = power_of_ten(fraction.size(), ok);
    if (!ok || w > (std::numeric_limits<long long>::max() - f) / denominator) return std::nullopt;
    // "12.50" gives w = 12, f = 50 and denominator 100, so 1250/100, which reduces to 25/2 below.
    numerator = w * denominator + f;
  } else if (!read_digits(text, numerator)) {
    return std::nullopt;
  }
  // FFprobe prints "0/0" for an unknown rate; it ends here, before anything is divided.
  if (denominator == 0) return std::nullopt;
  const long long divisor = std::gcd(numerator, denominator);
  if (divisor > 1) {
    numerator /= divisor;
    denominator /= divisor;
  }
  return FrameRate{numerator, denominator};
}

FrameRate required_rate(const Json& stream, const char* message) {
  const auto rate = usable_frame_rate(stream);
  if (!rate) throw ClientError(message, "INVALID_TIMELINE");
  return *rate;
}

// Clones the last frame for three frame lengths (0.12 s at 25 fps), because minterpolate needs
// later frames to work from. The surplus stays in the stream, so each caller must trim after this
// piece.
std::string interpolation(const FrameRate& rate) {
  return "tpad=stop_mode=clone:stop_duration=" + fixed(3 / rate.value(), 8) + ",minterpolate=fps=" +
         rate.text() + ":mi_mode=mci:mc_mode=aobmc:me_mode=bilat:scd=fdiff,";
}

}  // namespace

// ---- Background mix ----

std::string mix_graph(const Json& sections) {
  std::string graph = "[0:a:0]asetpts=PTS-STARTPTS,aresample=48000[voice];";
  if (!has_windows(sections)) {
    graph += "[1:a:0]asetpts=PTS-STARTPTS,aresample=48000[background];";
  } else {
    const std::size_t n = sections.size();
    // apad makes the background endless before it is split, so a section reaching past its end
    // gets silence instead of coming out short.
    graph += "[1:a:0]asetpts=PTS-STARTPTS,apad,asplit=" + std::to_string(n);
    for (std::size_t i = 0; i < n; ++i) graph += "[b" + std::to_string(i) + "]";
    graph += ";";
    for (std::size_t i = 0; i < n; ++i) {
      const Json& section = sections[i];
      const double start = timeline::number_field(section, "start");
      const double end = timeline::number_field(section, "end");
      const double length = end - start;
      const double output_length = length + timeline::number_field(section, "extra_seconds");
      double speed = length / output_length;
      std::string tempo;
      // One atempo goes no lower than 0.5, so slower speeds are chained. A 2 s section extended by
      // 8 s has speed 0.2 and becomes 0.5, 0.5 and 0.8, whose product is 0.2.
      while (speed < 0.5) {
        tempo += "atempo=0.5,";
        speed /= 0.5;
      }
      tempo += "atempo=" + fixed(speed, 12);
      // The closing apad and atrim pin the piece to its exact output length; any deviation left by
      // atempo would otherwise shift every later section.
      graph += "[b" + std::to_string(i) + "]atrim=start=" + bound(section, "start") + ":end=" +
               bound(section, "end") + ",asetpts=PTS-STARTPTS," + tempo +
               ",apad,atrim=duration=" + shortest(output_length) + "[p" + std::to_string(i) + "];";
    }
    for (std::size_t i = 0; i < n; ++i) graph += "[p" + std::to_string(i) + "]";
    graph += "concat=n=" + std::to_string(n) + ":v=0:a=1,aresample=48000[background];";
  }
  // normalize=0 keeps amix from lowering its inputs, so the limiter has to catch peaks of the sum;
  // latency=1 compensates for its look-ahead delay. The last apad makes [mixed] endless, so the
  // command using it must set the length.
  graph += "[voice][background]amix=inputs=2:duration=longest:normalize=0,"
           "alimiter=limit=0.95:level=0:latency=1,apad[mixed]";
  return graph;
}

// ---- Picture retiming ----

std::string FrameRate::text() const {
  if (denominator == 1) return std::to_string(numerator);
  return std::to_string(numerator) + "/" + std::to_string(denominator);
}

std::optional<FrameRate> usable_frame_rate(const Json& stream) {
  // Null and empty text count as absent. Only an absent value leads on to the next key; one that
  // is present but unreadable yields no rate.
  auto present = [&](const char* key) -> const Json* {
    const Json* value = timeline::find_field(stream, key);
    if (!value || value->is_null()) return nullptr;
    if (value->is_string() && value->get_ref<const std::string&>().empty()) return nullptr;
    return value;
  };
  const Json* chosen = present("avg_frame_rate");
  if (!chosen) chosen = present("r_frame_rate");
  const Json zero = "0";
  if (!chosen) chosen = &zero;
  if (!chosen->is_string()) return std::nullopt;
  const auto rate = read_rate(chosen->get_ref<const std::string&>());
  if (!rate) return std::nullopt;
  const double value = rate->value();
  if (!(value >= LOWEST_RATE && value <= HIGHEST_RATE)) return std::nullopt;
  return rate;
}

std::string motion_interpolation(const Json& stream, const Json& output_duration) {
  const FrameRate rate = required_rate(stream, UNUSABLE_RATE_SMOOTH);
  // The trim removes the cloned tail that interpolation() adds.
  return interpolation(rate) + "trim=duration=" + number_text(output_duration) + ",";
}

std::string local_video_filter(const Json& stream, const Json& sections, const Json& output_duration) {
  const FrameRate rate = required_rate(stream, UNUSABLE_RATE);
  const double frames_per_second = rate.value();

  // Points into the caller's sections, so it is valid only during this call.
  struct Kept {
    const Json* section;
    std::int64_t frames;
  };
  std::vector<Kept> kept;
  double output_cursor = 0.0;
  std::int64_t frame_cursor = 0;
  for (const Json& section : sections) {
    const double start = timeline::number_field(section, "start");
    const double end = timeline::number_field(section, "end");
    output_cursor += end - start + timeline::number_field(section, "extra_seconds");
    // Rounds the running position, not each length, so errors do not add up. Three 0.5 s sections
    // at 25 fps end at frames 12, 25 and 38, giving 12, 13 and 13 frames; rounding each length
    // alone would give 36 in total.
    const std::int64_t frame_end = round_half_even(output_cursor * frames_per_second);
    const std::int64_t count = frame_end - frame_cursor;
    frame_cursor = frame_end;
    // A section too short for a frame gets no branch, but its time stays in the cursor and counts
    // towards the next one.
    if (count > 0) kept.push_back({&section, count});
  }
  if (kept.empty()) throw ClientError(SHORTER_THAN_A_FRAME, "INVALID_TIMELINE");

  const std::string rate_text = rate.text();
  const std::string two_frames = fixed(2 / frames_per_second, 8);
  // Counts the kept sections, not all of them, since every split output must be consumed by a
  // branch.
  std::string graph = "[0:v]setpts=PTS-STARTPTS,split=" + std::to_string(kept.size());
  for (std::size_t i = 0; i < kept.size(); ++i) graph += "[v" + std::to_string(i) + "]";
  graph += ";";
  for (std::size_t i = 0; i < kept.size(); ++i) {
    const Json& section = *kept[i].section;
    const double start = timeline::number_field(section, "start");
    const double end = timeline::number_field(section, "end");
    const double extra = timeline::number_field(section, "extra_seconds");
    const double span = end - start;
    const double length = span + extra;
    // Stretches timestamps by output length over source length: a 2 s section with 1 s extra gets
    // the factor 1.5.
    graph += "[v" + std::to_string(i) + "]trim=start=" + bound(section, "start") + ":end=" +
             bound(section, "end") + ",setpts=(PTS-STARTPTS)*" + fixed(length / span, 12) + ",";
    // Only extended sections need new in-between frames; the rest are just brought to the constant
    // rate.
    graph += extra != 0 ? interpolation(rate) : "fps=" + rate_text + ",";
    // Padding first ensures enough frames for end_frame to cut to the planned count. setpts then
    // renumbers them evenly from zero, so concat receives gapless pieces.
    graph += "tpad=stop_mode=clone:stop_duration=" + two_frames + ",trim=end_frame=" +
             std::to_string(kept[i].frames) + ",setpts=N/(" + rate_text + "*TB)[p" + std::to_string(i) + "];";
  }
  for (std::size_t i = 0; i < kept.size(); ++i) graph += "[p" + std::to_string(i) + "]";
  graph += "concat=n=" + std::to_string(kept.size()) + ":v=1:a=0,";
  // Whole frames can end up to half a frame before the summed section time; one cloned frame
  // covers that before the trim to the output duration.
  graph += "tpad=stop_mode=clone:stop_duration=" + fixed(1 / frames_per_second, 8) +
           ",trim=duration=" + number_text(output_duration) + "[retimed];";
  return graph;
}

std::string time_filter(const Json& windows) {
  if (!has_windows(windows)) return {};
  std::string offsets;
  for (const Json& window : windows) {
    if (!offsets.empty()) offsets += "+";
    const Json& start = timeline::required_field(window, "start");
    const Json& end = timeline::required_field(window, "end");
    // end − start keeps its kind: two integers give an integer, anything else a double.
    const Json span = start.is_number_integer() && end.is_number_integer()
                          ? Json(end.get<std::int64_t>() - start.get<std::int64_t>())
                          : Json(timeline::to_double(end) - timeline::to_double(start));
    // Each term rises from 0 at the window's start to the full extension at its end and then
    // holds. With window 2–4 and 1 s extra, a frame at 3 s moves by 0.5 s and all frames after 4 s
    // by 1 s.
    offsets += number_text(timeline::required_field(window, "extra_seconds")) + "*clip((T-" +
               number_text(start) + ")/" + number_text(span) + ",0,1)";
  }
  // The first setpts makes T count from zero, as the offsets assume. Dividing by TB turns seconds
  // into timestamp units, and the quotes keep the commas inside clip() from ending the filter.
  return "setpts=PTS-STARTPTS,setpts='PTS+(" + offsets + ")/TB',";
}

}  // namespace dubloom::media
