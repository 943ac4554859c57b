// analyze on a generated stereo 44.1 kHz WAV (3 hours by default): seconds, speed against real
// time, and resident memory before and after (it must not grow with the file).
//   analyze_bench [hours = 3]
#include "audio_activity/activity.hpp"
#include "bench_support.hpp"
#include "common/wav.hpp"

#include <cmath>
#include <iostream>
#include <vector>

int main(int argc, char** argv) {
  const double hours = argc > 1 ? std::stod(argv[1]) : 3.0;
  constexpr int RATE = 44100;
  dubloom::bench::Scratch scratch;
  const auto path = scratch.path() / "vocals.wav";
  const auto frames = static_cast<std::int64_t>(hours * 3600 * RATE);
  {
    // Speech-like: 2.5 s of a tone, then 0.7 s of silence, over and over.
    dubloom::wav::Writer writer(path, {.channels = 2, .sample_rate = RATE, .sample_width = 2});
    std::vector<std::int16_t> block(2 * RATE);
    for (std::int64_t at = 0; at < frames; at += RATE) {
      const auto n = std::min<std::int64_t>(RATE, frames - at);
      for (std::int64_t i = 0; i < n; ++i) {
        const auto f = at + i;
        const bool sound = f % (RATE * 32 / 10) < RATE * 25 / 10;
        const auto v = sound ? static_cast<std::int16_t>(3000 * std::sin(0.0627 * static_cast<double>(f))) : 0;
        block[2 * i] = v;
        block[2 * i + 1] = static_cast<std::int16_t>(v / 2);
      }
      writer.write_samples(block.data(), static_cast<std::size_t>(2 * n));
    }
    writer.close();
  }
  const double size = static_cast<double>(std::filesystem::file_size(path)) / 1048576.0;
  const double rss_before = dubloom::bench::current_rss_mib();
  const double peak_before = dubloom::bench::peak_rss_mib();
  dubloom::bench::Stopwatch clock;
  const auto intervals = dubloom::audio_activity::analyze(path);
  const double seconds = clock.seconds();
  const double audio = static_cast<double>(frames) / RATE;
  std::cout << "analyze: " << hours << " h stereo 44.1 kHz (" << size << " MiB) in " << seconds
            << " s = " << audio / seconds << "x real time (goal >= 200x, one core)\n"
            << "intervals: " << intervals.size() << "\n"
            << "memory: resident " << rss_before << " MiB before, " << dubloom::bench::current_rss_mib()
            << " MiB after; peak " << peak_before << " -> " << dubloom::bench::peak_rss_mib() << " MiB\n";
  return 0;
}
