// FFmpeg as the benchmarks run it to make their sources: the application root's binary,
// quiet, overwriting; a failed run ends the benchmark.
#pragma once

#include "media/root.hpp"
#include "platform/process.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace dubloom::bench {

inline void ffmpeg(const std::vector<std::string>& args) {
  platform::ProcessSpec spec;
  spec.argv = {media::binary("ffmpeg"), "-nostdin", "-hide_banner", "-loglevel", "error", "-y"};
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.pipe_stdout = false;
  const auto done = platform::run_captured(spec, std::chrono::hours(8));
  if (done.status != 0) {
    std::fprintf(stderr, "ffmpeg failed: %s\n", done.err.c_str());
    std::exit(1);
  }
}

}  // namespace dubloom::bench
