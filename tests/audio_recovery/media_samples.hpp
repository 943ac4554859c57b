// Test media made on the spot with the shipped FFmpeg, and damage done to it.
#pragma once

#include "media/media.hpp"
#include "platform/process.hpp"
#include "support/testing.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace dubloom::testing {

// Runs ffmpeg -v error -y <args>; throws with FFmpeg's message when it fails.
inline void ffmpeg(const std::vector<std::string>& args) {
  platform::ProcessSpec command;
  command.argv = {media::binary("ffmpeg"), "-nostdin", "-v", "error", "-y"};
  command.argv.insert(command.argv.end(), args.begin(), args.end());
  const auto done = platform::run_captured(command, std::chrono::minutes(5));
  if (done.status != 0) throw std::runtime_error("ffmpeg failed: " + done.err);
}

// Overwrites `size` bytes of the payload of the file's top-level "mdat" box, starting at
// `where` (0..1) of the payload: with a byte pattern, or with zeros when `zeros` is set.
// With size 0 the whole payload is overwritten.
inline void damage_payload(const std::filesystem::path& file, double where, std::size_t size,
                           bool zeros = false) {
  auto bytes = read_file(file);
  std::size_t at = 0;
  while (at + 8 <= bytes.size()) {
    const auto byte = [&](std::size_t i) { return static_cast<std::uint64_t>(static_cast<unsigned char>(bytes[i])); };
    std::uint64_t box = byte(at) << 24 | byte(at + 1) << 16 | byte(at + 2) << 8 | byte(at + 3);
    std::size_t header = 8;
    if (box == 1) {
      box = 0;
      for (int i = 0; i < 8; ++i) box = box << 8 | byte(at + 8 + i);
      header = 16;
    }
    if (bytes.compare(at + 4, 4, "mdat") == 0) {
      const auto payload = at + header;
      const auto length = static_cast<std::size_t>(box) - header;
      const auto from = payload + static_cast<std::size_t>(where * static_cast<double>(length));
      const auto count = size == 0 ? length : std::min(size, payload + length - from);
      for (std::size_t i = 0; i < count; ++i)
        bytes[from + i] = zeros ? '\0' : static_cast<char>((i * 37 + 11) & 0xFF);
      write_file(file, bytes);
      return;
    }
    if (box < header) break;
    at += static_cast<std::size_t>(box);
  }
  throw std::runtime_error("no mdat box in " + file.string());
}

}  // namespace dubloom::testing
