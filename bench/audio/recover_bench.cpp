// recover on a generated source (picture and AAC sound) whose audio chunks are damaged at
// evenly spaced spots: wall time and the peak memory of this process (FFmpeg excluded).
//   recover_bench [minutes = 10] [spots = 20]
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

std::string read_all(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::uint64_t be(const std::string& b, std::size_t at, int bytes) {
  std::uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v = v << 8 | static_cast<unsigned char>(b[at + i]);
  return v;
}

// The chunk offsets of the sound track of an MP4 file (moov/trak/mdia/{hdlr "soun"}/minf/stbl/stco).
void sound_chunks(const std::string& b, std::size_t from, std::size_t to, bool sound,
                  std::vector<std::uint64_t>& out) {
  static const std::vector<std::string> containers = {"moov", "trak", "mdia", "minf", "stbl"};
  for (std::size_t at = from; at + 8 <= to;) {
    const auto size = be(b, at, 4);
    const auto type = b.substr(at + 4, 4);
    if (size < 8) return;
    if (type == "trak") {
      // Whether this track is the sound track shows in its hdlr box, found by a search.
      const auto body = b.substr(at, size);
      const auto hdlr = body.find("hdlr");
      const bool is_sound = hdlr != std::string::npos && body.compare(hdlr + 12, 4, "soun") == 0;
      sound_chunks(b, at + 8, at + size, is_sound, out);
    } else if (std::find(containers.begin(), containers.end(), type) != containers.end()) {
      sound_chunks(b, at + 8, at + size, sound, out);
    } else if (sound && (type == "stco" || type == "co64")) {
      const int width = type == "stco" ? 4 : 8;
      const auto count = be(b, at + 12, 4);
      for (std::uint64_t i = 0; i < count; ++i) out.push_back(be(b, at + 16 + i * width, width));
    }
    at += size;
  }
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
  std::vector<std::uint64_t> chunks;
  sound_chunks(bytes, 0, bytes.size(), false, chunks);
  if (chunks.size() < static_cast<std::size_t>(spots)) {
    std::cerr << "too few sound chunks: " << chunks.size() << "\n";
    return 1;
  }
  for (int s = 0; s < spots; ++s) {
    const auto chunk = chunks[(chunks.size() * (2 * s + 1)) / (2 * spots)];
    for (std::size_t i = 0; i < 3072 && chunk + 16 + i < bytes.size(); ++i)
      bytes[chunk + 16 + i] = static_cast<char>((i * 37 + 11) & 0xFF);
  }
  {
    std::ofstream out(source, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  const auto source_bytes = bytes.size();
  bytes.clear();
  bytes.shrink_to_fit();
  std::cout << "source: " << minutes << " min, " << source_bytes / 1048576.0 << " MiB, " << spots
            << " damaged spots of 3 KiB in " << chunks.size() << " sound chunks (made in "
            << making.seconds() << " s)\n";

  const bool reset = dubloom::bench::reset_peak();
  const double rss_before = dubloom::bench::current_rss_mib();
  dubloom::bench::Stopwatch clock;
  const Json report = dubloom::audio_recovery::recover(source, scratch.path() / "source.wav",
                                                       duration, ffmpeg);
  const double seconds = clock.seconds();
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
