// A file written in a folder that appears there under its name only when complete: until it is
// published it has no name at all where the file system allows that, or else a hidden
// temporary name that its writer keeps locked. A writer that dies leaves nothing, or a hidden
// temporary that the next writer in that folder removes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>

namespace dubloom::platform {

class PendingFile {
 public:
  // Creates the file in the folder, open for writing and reading back. hidden_prefix names the
  // temporaries of this kind of file (a leading "." keeps them out of the user's sight).
  // Throws std::system_error.
  PendingFile(const std::filesystem::path& folder, std::string_view hidden_prefix);
  // Closes the file; one never published is removed.
  ~PendingFile();
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;

  // Each throws std::system_error with the system's error (ENOSPC for a full disk).
  void write(const char* data, std::size_t size);
  // Reads up to size bytes at offset; fewer only at the end of the file.
  std::size_t read_at(std::uint64_t offset, char* buffer, std::size_t size);
  // Forces the written data to stable storage.
  void sync();
  // Gives the file the name in its folder, never replacing an entry of that name (a dangling
  // link included), and forces the folder's entry to stable storage. Returns false, leaving
  // the file unpublished, when the name is taken.
  bool publish(const std::filesystem::path& name);

 private:
  std::filesystem::path folder_;
  std::filesystem::path temporary_;  // empty for a file without a name
  std::intptr_t native_ = -1;        // the system's descriptor (a HANDLE on Windows)
  bool published_ = false;
};

// Removes the hidden temporaries with the prefix in the folder that no live writer holds.
// Failures are ignored: a temporary that stays is removed by a later call.
void remove_abandoned(const std::filesystem::path& folder, std::string_view hidden_prefix);

}  // namespace dubloom::platform
