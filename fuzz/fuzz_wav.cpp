// The WAV reader on arbitrary files: a format and samples within the file, or a FormatError.
#include "common/wav.hpp"

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

const std::filesystem::path& input_file() {
  // The process id separates parallel fuzzers, while within one process each input overwrites the
  // same file.
  static const std::filesystem::path path =
      std::filesystem::temp_directory_path() / ("dubloom-fuzz-wav-" + std::to_string(getpid()) + ".wav");
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  {
    // The block ends before the reader is made, because the stream must be closed for the file to
    // be complete.
    std::ofstream out(input_file(), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  try {
    dubloom::wav::Reader reader(input_file());
    (void)reader.duration();
    std::string bytes;
    // Four reads bound the work per input, however much audio the header claims.
    for (int i = 0; i < 4 && reader.read(1024, bytes) > 0; ++i) {
    }
    if (reader.sample_width() == 2) {
      // The byte reads moved the position, so go back to the start.
      reader.seek(0);
      std::vector<std::int16_t> samples;
      for (int i = 0; i < 4 && reader.read_samples(1024, samples) > 0; ++i) {
      }
    }
  } catch (const dubloom::wav::FormatError&) {
  }
  return 0;
}
