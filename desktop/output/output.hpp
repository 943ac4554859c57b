// Taking the finished video out of the task workspace: the name suggested in the save dialog
// and the verified move to the place the user chose.
#pragma once

#include <cstddef>
#include <filesystem>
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

// Moves source to destination by a verified copy: the destination is created exclusively
// (an existing file is never overwritten), written in COPY_CHUNK pieces while hashing them,
// forced to stable storage, read back and compared by SHA-256; only then is the source
// deleted. Any failure before that leaves the source in place and no file of this call under
// the destination's name. Returns the destination. Throws ClientError.
std::filesystem::path move_result(const std::filesystem::path& source, const std::filesystem::path& destination);

}  // namespace dubloom::output
