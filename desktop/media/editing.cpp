// The FFmpeg steps of composition that stand on their own: the mix over the background, the
// picture's colour handling, and the clips processed side by side.
#include "media/editing.hpp"

#include "timeline/records.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>

namespace dubloom::media {

namespace fs = std::filesystem;

namespace {

const char* const NO_BACKGROUND_SOUND = "背景音文件没有可用音轨，请重新下载素材后重试";

constexpr unsigned MOST_FIT_WORKERS = 4;

// Gives an empty string when the field is absent or not text, so callers can compare the result
// without checking for it first.
std::string text_value(const Json& stream, const char* key) {
  const Json* value = timeline::find_field(stream, key);
  return value && value->is_string() ? value->get<std::string>() : std::string();
}

}  // namespace

// The order matters: the tonemap filter works on linear light in floating-point RGB, so the
// transfer is undone and the primaries converted before it, and the BT.709 curve, matrix and
// limited range are applied after it. The trailing comma lets another filter follow directly.
const char* const TONE_MAPPING =
    "zscale=t=linear:npl=100,format=gbrpf32le,zscale=p=bt709,tonemap=tonemap=hable:desat=0,"
    "zscale=t=bt709:m=bt709:r=tv,format=yuv420p,";


fs::path mix_audio(const fs::path& voice, const fs::path& background, const fs::path& target,
                   const Json& output_duration, const Progress& report, const Json& sections) {
  // Probing first turns a background without an audio stream into a specific error before the mix
  // is started.
  const ProbeResult probed = probe(background);
  const Json* streams = timeline::find_field(probed.first, "streams");
  const bool sound = streams && streams->is_array() &&
                     std::any_of(streams->begin(), streams->end(), [](const Json& stream) {
                       return stream.is_object() && stream.value("codec_type", Json()) == "audio";
                     });
  if (!sound) throw ClientError(NO_BACKGROUND_SOUND, "BACKGROUND_AUDIO_INVALID");
  // The output duration both cuts the mixed track and serves as the total for progress.
  run({"-i", voice, "-i", background, "-filter_complex", mix_graph(sections),
       "-map", "[mixed]", "-t", output_duration, "-ar", MIX_RATE, "-c:a", "pcm_s16le", target},
      report, timeline::to_double(output_duration));
  return target;
}

unsigned fit_workers() {
  // hardware_concurrency() may return 0 when the count is unknown, hence the floor of one.
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  return std::min(MOST_FIT_WORKERS, cores);
}

// Runs work(i) for each index below count on the calling thread plus helpers, and returns or
// throws only after the helpers are joined. work must therefore tolerate concurrent calls, while
// finished runs only on the calling thread.
void for_each_index(std::size_t count, unsigned workers, const std::function<void(std::size_t)>& work,
                    const std::function<void(std::size_t)>& finished) {
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> completed{0};
  std::mutex failing;
  std::size_t failed_at = count;
  std::exception_ptr failure;
  auto loop = [&](bool caller) {
    // Indices are handed out in ascending order, so those below a failing one have already started
    // and still run to their end. If 3 fails and then 2 does, the failure of 2 is rethrown.
    for (std::size_t i = next++; i < count; i = next++) {
      try {
        work(i);
      } catch (...) {
        // The failure of the lowest index wins, as one by one; no new work starts.
        std::lock_guard<std::mutex> guard(failing);
        if (i < failed_at) {
          failed_at = i;
          failure = std::current_exception();
        }
        next = count;
      }
      const std::size_t n = ++completed;
      // Helpers raise the count silently, so the values passed to finished increase but may skip
      // some.
      if (caller && finished) finished(n);
    }
  };
  std::vector<std::thread> helpers;
  // The caller counts as one worker: 3 items with 4 workers give 2 helpers, and 0 workers gives
  // none.
  const unsigned extra = count > 1 ? static_cast<unsigned>(std::min<std::size_t>(std::max(1u, workers), count)) - 1 : 0;
  for (unsigned k = 0; k < extra; ++k) helpers.emplace_back(loop, false);
  try {
    loop(true);
  } catch (...) {
    // finished() failed: let the helpers run out first.
    next = count;
    for (auto& helper : helpers) helper.join();
    throw;
  }
  for (auto& helper : helpers) helper.join();
  if (failure) std::rethrow_exception(failure);
}

bool is_hdr(const Json& stream) {
  const std::string transfer = text_value(stream, "color_transfer");
  // These are the PQ and HLG transfer curves.
  return transfer == "smpte2084" || transfer == "arib-std-b67";
}

Args colour_arguments(const Json& stream) {
  // These tags describe the BT.709 result of TONE_MAPPING; the source's own HDR tags would
  // mislabel it.
  if (is_hdr(stream))
    return {"-color_primaries", "bt709", "-color_trc", "bt709", "-colorspace", "bt709"};
  Args out;
  const std::pair<const char*, const char*> tags[] = {{"color_primaries", "-color_primaries"},
                                                      {"color_transfer", "-color_trc"},
                                                      {"color_space", "-colorspace"},
                                                      {"color_range", "-color_range"}};
  for (const auto& [key, flag] : tags) {
    const Json* value = timeline::find_field(stream, key);
    if (!value || !value->is_string()) continue;
    const std::string text = value->get<std::string>();
    // Placeholder values carry no information, so their flag is left out.
    if (text.empty() || text == "unknown" || text == "reserved" || text == "unspecified") continue;
    out.emplace_back(flag);
    out.emplace_back(text);
  }
  return out;
}

}  // namespace dubloom::media
