// Separation of an audio file into a vocals track and a background track, block by block,
// with the separation engine on this machine.
#pragma once

#include "separation/model_store.hpp"

#include <filesystem>
#include <utility>

namespace dubloom::separation {

inline constexpr int CHUNK_SECONDS = 300;   // block length
inline constexpr int CONTEXT_SECONDS = 5;   // context read on each side of a block
// The largest data size of one 16-bit output file: 2^32 - 1 - 100 bytes, leaving room for the
// WAV header within the format's 32-bit sizes.
inline constexpr double LARGEST_WAV_DATA = 4294967195.0;

struct SeparationOptions {
  // A checkpoint to use instead of the verified one of the model store (developer tools).
  std::filesystem::path checkpoint;
};

// Separates source (any file with an audio stream) into directory/"vocals.wav" and
// directory/"background.wav" (16-bit PCM at the model's rate and channel count), both
// verified before they are published. It works in a "separating-…" directory inside
// directory, removed when it ends, and removes those that ended runs left there. Raises ClientError; the model store's, the probe's and
// FFmpeg's failures pass through unchanged.
std::pair<std::filesystem::path, std::filesystem::path> separate(const std::filesystem::path& source,
                                                                 const std::filesystem::path& directory,
                                                                 const Report& report = {},
                                                                 const SeparationOptions& options = {});

// Removes the working directories ("separating-…") that separations which are no longer
// running left in the folder (a run killed midway); one still in use is left alone.
// separate() does this for its own directory before it starts.
void remove_abandoned_work(const std::filesystem::path& folder);

}  // namespace dubloom::separation
