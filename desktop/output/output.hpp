// Taking the finished video out of the task workspace: the name suggested in the save dialog
// and the verified move to the place the user chose.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace dubloom::output {

// Bytes read, hashed and written at a time.
constexpr std::size_t COPY_CHUNK = 4194304;

// The save dialog's suggestion for a task title: "interview.mov" gives "interview_译制.mp4",
// an absent or empty title "视频_译制.mp4".
std::string suggested_name(std::string_view title);

// The chosen path with the extension ".mp4": an extension that is ".mp4" in any case stays,
// any other is replaced, a name without one gets it appended.
std::filesystem::path with_mp4_extension(const std::filesystem::path& chosen);

// The moments of a move, in order, as an observer sees them.
enum class SaveStage { created, copying, synced, verified, published };
using StageObserver = std::function<void(SaveStage)>;

// Moves source to destination by a verified copy: the copy is made in the destination's
// folder without a name there (or under a hidden temporary one), written in COPY_CHUNK pieces
// while hashing them, forced to stable storage, read back and compared by SHA-256, and only
// then given the destination's name, which never replaces an existing file; then the source
// is deleted. A move that fails or is killed before that leaves the source in place and
// nothing under the destination's name; the hidden temporary a killed move may leave is
// removed by the next move into that folder. observe (when given) is called at each stage
// (after each chunk while copying). Returns the destination. Throws ClientError.
std::filesystem::path move_result(const std::filesystem::path& source, const std::filesystem::path& destination,
                                  const StageObserver& observe = {});

}  // namespace dubloom::output
