// parse_srt and suggestion on a generated SRT text of 20,000 cues (two lines each).
//   parse_srt_bench [cues = 20000]
#include "bench_support.hpp"
#include "subtitles/subtitles.hpp"

#include <iostream>
#include <string>

namespace {

// Splits a millisecond count by division and remainder: 3723004 gives 01:02:03,004. Hours are not
// wrapped, so from 100 hours on they take more than two digits.
std::string stamp(long ms) {
  char text[32];
  std::snprintf(text, sizeof text, "%02ld:%02ld:%02ld,%03ld", ms / 3600000, ms / 60000 % 60,
                ms / 1000 % 60, ms % 1000);
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  const long cues = argc > 1 ? std::stol(argv[1]) : 20000;
  std::string text;
  for (long i = 0; i < cues; ++i) {
    // Cues start every 2 s and last 1.5 s, so they never overlap: the second runs from
    // 00:00:02,000 to 00:00:03,500. The empty line at the end separates it from the next cue.
    text += std::to_string(i + 1) + "\r\n" + stamp(i * 2000) + " --> " + stamp(i * 2000 + 1500) +
            "\r\n<i>第" + std::to_string(i) + "句字幕，内容稍长一些。</i>\r\n{\\an8}Line number " +
            std::to_string(i) + " of the subtitle text.\r\n\r\n";
  }
  constexpr int RUNS = 5;
  double best = 1e9;
  std::size_t rows = 0;
  for (int run = 0; run < RUNS; ++run) {
    dubloom::bench::Stopwatch clock;
    const auto parsed = dubloom::subtitles::parse_srt(text);
    const auto mode = dubloom::subtitles::suggestion(parsed);
    best = std::min(best, clock.seconds());
    // Both branches add zero, so rows is just the number of parsed cues.
    rows = parsed.size() + (mode == "dual" ? 0 : 0);
  }
  std::cout << "parse_srt: " << cues << " cues (" << text.size() / 1048576.0 << " MiB) -> " << rows
            << " rows, best of " << RUNS << ": " << best * 1000 << " ms ("
            << static_cast<double>(cues) / best << " cues/s)\n"
            << "memory: peak " << dubloom::bench::peak_rss_mib() << " MiB\n";
  return 0;
}
