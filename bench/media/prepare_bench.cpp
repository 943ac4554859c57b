// media_prepare_bench [minutes] [rounds]: wall time of prepare() on a generated 720p source
// (60 minutes by default) against the two bare FFmpeg commands it runs (picture copy and
// source track extraction), as a ratio; the median of the rounds (3 by default).
#include "media/media.hpp"
#include "platform/process.hpp"
#include "bench_media.hpp"
#include "bench_support.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace dubloom;

namespace {

using bench::ffmpeg;
using bench::seconds_since;

fs::path source(int minutes) {
  const fs::path dir = DUBLOOM_BENCH_CACHE;
  const fs::path path = dir / ("source-" + std::to_string(minutes) + "min-720p.mp4");
  if (fs::exists(path)) return path;
  fs::create_directories(dir);
  const std::string seconds = std::to_string(minutes * 60);
  std::fprintf(stderr, "generating %s ...\n", path.c_str());
  const fs::path part = path.string() + ".part.mp4";
  ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=1280x720:rate=25:duration=" + seconds, "-f", "lavfi",
          "-i", "sine=frequency=440:sample_rate=48000:duration=" + seconds, "-c:v", "libx264",
          "-preset", "ultrafast", "-crf", "30", "-pix_fmt", "yuv420p", "-c:a", "aac", "-b:a",
          "128k", "-shortest", part.string()});
  fs::rename(part, path);
  return path;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int minutes = argc > 1 ? std::atoi(argv[1]) : 60;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  const fs::path input = source(minutes);
  const fs::path work = fs::path(DUBLOOM_BENCH_CACHE) / "work";
  fs::create_directories(work);

  const char* const outputs[] = {"bare-silent.mp4", "bare-source.wav", "silent.mp4", "source.wav"};
  // Each phase starts with no outputs of an earlier phase on disk and the previous phase's
  // writes flushed, and the order alternates, so that neither side pays for the other's
  // write-back nor for freeing the blocks of the files it replaces (a second of unlinking
  // for a 60-minute picture file, and not the same on both sides).
  auto settle = [&] {
    for (const char* name : outputs) fs::remove(work / name);
    ::sync();
  };
  auto time_bare = [&] {
    settle();
    const auto start = std::chrono::steady_clock::now();
    ffmpeg({"-i", input.string(), "-map", "0:v:0", "-an", "-sn", "-dn", "-c:v", "copy",
            (work / "bare-silent.mp4").string()});
    ffmpeg({"-xerror", "-i", input.string(), "-map", "0:a:0", "-vn", "-af",
            "aresample=async=1:first_pts=0", "-ac", "1", "-ar", "32000", "-c:a", "pcm_s16le",
            (work / "bare-source.wav").string()});
    return seconds_since(start);
  };
  auto time_prepare = [&] {
    settle();
    const auto start = std::chrono::steady_clock::now();
    media::prepare(input, work, [](int) {});
    return seconds_since(start);
  };
  std::vector<double> prepared, bare;
  for (int round = 0; round < rounds; ++round) {
    if (round % 2 == 0) {
      bare.push_back(time_bare());
      prepared.push_back(time_prepare());
    } else {
      prepared.push_back(time_prepare());
      bare.push_back(time_bare());
    }
    std::printf("round %d: bare %.2f s, prepare %.2f s\n", round + 1, bare.back(), prepared.back());
  }
  const double ratio = median(prepared) / median(bare);
  std::printf("prepare on a %d-minute 720p source: %.2f s; bare FFmpeg commands: %.2f s; ratio %.3f (goal <= 1.05)\n",
              minutes, median(prepared), median(bare), ratio);
  for (const char* name : outputs) fs::remove(work / name);
  return 0;
}
