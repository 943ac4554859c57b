#include "audio_activity/activity.hpp"

#include "common/wav.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace dubloom::audio_activity {
namespace {

// Values summed per pass: small enough that their squares (each at most 2^30) fit 64 bits.
constexpr std::size_t PASS_VALUES = 1 << 16;

}  // namespace

Intervals analyze(const std::filesystem::path& path) {
  wav::Reader reader(path);
  if (reader.sample_width() != 2) throw wav::FormatError("Expected PCM16");
  const std::uint64_t rate = static_cast<std::uint64_t>(reader.sample_rate());
  const std::uint64_t channels = static_cast<std::uint64_t>(reader.channels());
  const double r = static_cast<double>(rate);
  const double duration = reader.duration();
  const std::uint64_t block = std::max<std::uint64_t>(1, rate / BLOCKS_PER_SECOND);
  // A block is read in passes of whole frames so that odd headers (huge rates) cannot make
  // the buffer grow; 20 ms of ordinary audio is one pass.
  const std::size_t pass_frames = std::max<std::size_t>(1, PASS_VALUES / channels);

  Intervals intervals;
  std::vector<std::int16_t> samples;
  std::uint64_t position = 0;
  for (;;) {
    unsigned __int128 sum = 0;
    std::uint64_t values = 0;
    std::uint64_t frames = 0;
    while (frames < block) {
      const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(pass_frames, block - frames));
      const auto got = reader.read_samples(want, samples);
      if (got == 0) break;
      std::uint64_t pass = 0;
      for (const std::int16_t v : samples) {
        const std::int64_t x = v;
        pass += static_cast<std::uint64_t>(x * x);
      }
      sum += pass;
      values += samples.size();
      frames += got;
      if (got < want) break;
    }
    if (frames == 0) break;
    const std::uint64_t k = values / channels;
    const double mean = static_cast<double>(sum) / static_cast<double>(values);
    if (std::sqrt(mean) >= THRESHOLD) {
      const double start = std::max(0.0, static_cast<double>(position) / r - GUARD);
      const double end = std::min(duration, static_cast<double>(position + k) / r + GUARD);
      if (!intervals.empty() && start - intervals.back()[1] < MERGE) {
        intervals.back()[1] = end;
      } else {
        intervals.push_back({start, end});
      }
    }
    position += k;
  }
  return intervals;
}

}  // namespace dubloom::audio_activity
