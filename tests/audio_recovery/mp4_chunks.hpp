// Where the sound of an MP4 file lies: the chunk offsets of its sound track
// (moov/trak/mdia/hdlr "soun", then minf/stbl/stco or co64). Used to damage audio packets
// alone in a file that interleaves picture and sound.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace dubloom::testing {

namespace detail {

inline std::uint64_t big_endian(std::string_view b, std::size_t at, int bytes) {
  std::uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v = v << 8 | static_cast<unsigned char>(b[at + i]);
  return v;
}

inline void sound_chunks(std::string_view b, std::size_t from, std::size_t to, bool sound,
                         std::vector<std::uint64_t>& out) {
  static constexpr std::array<std::string_view, 4> CONTAINERS = {"moov", "mdia", "minf", "stbl"};
  for (std::size_t at = from; at + 8 <= to;) {
    const auto size = big_endian(b, at, 4);
    if (size < 8 || at + size > to) return;
    const auto type = b.substr(at + 4, 4);
    if (type == "trak") {
      const auto body = b.substr(at, size);
      const auto hdlr = body.find("hdlr");
      const bool is_sound = hdlr != std::string_view::npos && body.substr(hdlr + 12, 4) == "soun";
      sound_chunks(b, at + 8, at + size, is_sound, out);
    } else if (std::find(CONTAINERS.begin(), CONTAINERS.end(), type) != CONTAINERS.end()) {
      sound_chunks(b, at + 8, at + size, sound, out);
    } else if (sound && (type == "stco" || type == "co64")) {
      const int width = type == "stco" ? 4 : 8;
      const auto count = big_endian(b, at + 12, 4);
      for (std::uint64_t i = 0; i < count; ++i) out.push_back(big_endian(b, at + 16 + i * width, width));
    }
    at += size;
  }
}

}  // namespace detail

// The file offsets of the sound track's chunks, in order.
inline std::vector<std::uint64_t> sound_chunk_offsets(std::string_view mp4) {
  std::vector<std::uint64_t> out;
  detail::sound_chunks(mp4, 0, mp4.size(), false, out);
  return out;
}

// Overwrites `size` bytes (a fixed byte pattern) from 16 bytes into `spots` sound chunks
// spread evenly over the track; returns the number of sound chunks.
inline std::size_t damage_sound(std::string& mp4, int spots, std::size_t size) {
  const auto chunks = sound_chunk_offsets(mp4);
  if (chunks.size() < static_cast<std::size_t>(spots)) return chunks.size();
  for (int s = 0; s < spots; ++s) {
    const auto chunk = chunks[(chunks.size() * (2 * s + 1)) / (2 * static_cast<std::size_t>(spots))];
    for (std::size_t i = 0; i < size && chunk + 16 + i < mp4.size(); ++i)
      mp4[chunk + 16 + i] = static_cast<char>((i * 37 + 11) & 0xFF);
  }
  return chunks.size();
}

}  // namespace dubloom::testing
