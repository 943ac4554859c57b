// Speech activity intervals: where a (vocals) WAV file carries sound, from its PCM energy alone.
#pragma once

#include <array>
#include <filesystem>
#include <vector>

namespace dubloom::audio_activity {

// Block length: the sample rate / 50 (20 ms), at least one frame.
inline constexpr int BLOCKS_PER_SECOND = 50;
// Root mean square of a block's 16-bit values at which it counts as active (full scale / 1000).
inline constexpr double THRESHOLD = 32.768;
// Seconds added before and after every active block.
inline constexpr double GUARD = 0.04;
// Intervals closer than this (seconds, after guarding) are joined.
inline constexpr double MERGE = 0.3;

using Intervals = std::vector<std::array<double, 2>>;

// The [start, end] seconds of sound in a 16-bit PCM WAV file, in time order, not overlapping.
// The file is streamed block by block. A file whose samples are not 16 bits wide fails with
// wav::FormatError "Expected PCM16"; one that is not a PCM WAV file with wav::FormatError.
Intervals analyze(const std::filesystem::path& path);

}  // namespace dubloom::audio_activity
