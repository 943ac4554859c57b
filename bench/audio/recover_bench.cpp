// recover on a generated source (picture and AAC sound) whose audio chunks are damaged at
// evenly spaced spots: wall time and the peak memory of this process (FFmpeg excluded).
//   recover_bench [minutes = 10] [spots = 20]
#include "audio_recovery/mp4_chunks.hpp"
#include "audio_recovery/recovery.hpp"
#include "bench_support.hpp"
#include "media/media.hpp"
#include "platform/process.hpp"

#include <cstdint>
#include <iostream>
#include <string>
#include <vector>

namespace {

using dubloom::Json;

// Holds the whole file in memory as raw bytes. A file that cannot be opened gives an empty string,
// not an error.
std::string read_all(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

int main(int argc, char** argv) {
  const int minutes = argc > 1 ? std::stoi(argv[1]) : 10;
  const int spots = argc > 2 ? std::stoi(argv[2]) : 20;
  const double duration = minutes * 60.0;
  dubloom::bench::Scratch scratch;
  const auto source = scratch.path() / "damaged.mp4";
  const auto ffmpeg = dubloom::media::binary("ffmpeg");

  dubloom::platform::ProcessSpec make;
  // Both generated inputs get the same length, so picture and sound end together. The sine source
  // beeps once a second at four times its base frequency, and the sound is encoded as stereo.
  make.argv = {ffmpeg, "-nostdin", "-v", "error", "-y",
               "-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25:duration=" + std::to_string(minutes * 60),
               "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:beep_factor=4:duration=" + std::to_string(minutes * 60),
               "-c:v", "libx264", "-preset", "ultrafast", "-c:a", "aac", "-b:a", "128k", "-ac", "2",
               source.string()};
  dubloom::bench::Stopwatch making;
  const auto made = dubloom::platform::run_captured(make, std::chrono::minutes(30));
  if (made.status != 0) {
    std::cerr << "cannot make the source: " << made.err;
    return 1;
  }
  auto bytes = read_all(source);
  // Changes the bytes in memory only; the file on disk stays intact until it is written back
  // below. The 3072 bytes are the 3 KiB per spot in the printed summary.
  const auto chunks = dubloom::testing::damage_sound(bytes, spots, 3072);
  if (chunks < static_cast<std::size_t>(spots)) {
    std::cerr << "too few sound chunks: " << chunks << "\n";
    return 1;
  }
  {
    // Replaces the source under the same path. The enclosing block closes the stream, so
    // everything is on disk before recover opens the file.
    std::ofstream out(source, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  const auto source_bytes = bytes.size();
  // clear() alone keeps the capacity; shrink_to_fit() asks for the buffer to be freed too.
  // Otherwise the whole source would count in the resident size and in the new peak.
  bytes.clear();
  bytes.shrink_to_fit();
  std::cout << "source: " << minutes << " min, " << source_bytes / 1048576.0 << " MiB, " << spots
            << " damaged spots of 3 KiB in " << chunks << " sound chunks (made in "
            << making.seconds() << " s)\n";

  // Must come after the source buffer is released and before recover, so the high-water mark
  // covers the recovery alone. On false the report falls back to the peak of the whole process,
  // which includes that buffer.
  const bool reset = dubloom::bench::reset_peak();
  const double rss_before = dubloom::bench::current_rss_mib();
  dubloom::bench::Stopwatch clock;
  const Json report = dubloom::audio_recovery::recover(source, scratch.path() / "source.wav",
                                                       duration, ffmpeg);
  const double seconds = clock.seconds();
  // For children, ru_maxrss is the largest single one that was waited for, not a sum, and it also
  // covers the run that made the source.
  rusage children{};
  getrusage(RUSAGE_CHILDREN, &children);
  std::cout << "recover: " << seconds << " s (" << duration / seconds << "x real time)\n"
            << "silence: " << report["silence_seconds"].get<double>() << " s in "
            << report["intervals"].size() << " intervals\n"
            << "memory: resident before " << rss_before << " MiB, peak during recovery "
            << (reset ? dubloom::bench::peak_since_reset_mib() : dubloom::bench::peak_rss_mib())
            << " MiB" << (reset ? "" : " (whole process: the peak could not be reset)")
            << " (goal < 64 MiB; largest FFmpeg child " << children.ru_maxrss / 1024.0 << " MiB)\n";
  return 0;
}
