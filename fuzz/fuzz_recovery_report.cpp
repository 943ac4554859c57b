// The audio-recovery report of a workspace: a valid report or nothing.
#include "audio_recovery/recovery.hpp"

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Built once per process, and the process id in the name keeps fuzzers running side by side from
  // overwriting each other's report.
  static const std::filesystem::path directory = [] {
    auto path = std::filesystem::temp_directory_path() / ("dubloom-fuzz-report-" + std::to_string(getpid()));
    std::filesystem::create_directories(path);
    return path;
  }();
  {
    // The inner block closes the stream, so the bytes are written out before read_report runs, and
    // trunc drops what a longer earlier input left.
    std::ofstream out(directory / dubloom::audio_recovery::REPORT, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  const dubloom::Json report = dubloom::audio_recovery::read_report(directory);
  if (!report.is_null() && !report.is_object()) std::abort();
  if (report.is_object()) (void)dubloom::audio_recovery::report_text(report);
  return 0;
}
