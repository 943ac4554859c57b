// Opening files that someone else may have put in the way. What the client reads from a
// workspace or is handed by a dialog must be a regular file and not a link: a named pipe
// would block the reader, a device or a huge file would flood it, a link would lead it
// elsewhere. What it writes there is created afresh, never through a link: a link (or a
// file left behind) at the name is removed, not followed.
//
// Failures are std::system_error with the system's code (std::errc::too_many_symbolic_link_levels
// for a link, std::errc::invalid_argument for anything but a regular file,
// std::errc::file_too_large past a size limit, std::errc::no_space_on_device for a full disk).
//
// Built into dubloom_common (the WAV and digest code read and write through it); one file per
// platform.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <string>
#include <string_view>
#include <utility>

namespace dubloom::platform {

inline constexpr std::uintmax_t ANY_SIZE = std::numeric_limits<std::uintmax_t>::max();

// An open file with a buffered stdio stream; closed (quietly) when dropped.
class File {
 public:
  // Opens an existing file for reading: refused when the name is a link, when it is not a
  // regular file (checked on the opened file, which is opened without waiting for a writer
  // and without following a link) or when it is larger than max_size bytes.
  static File open_input(const std::filesystem::path& path, std::uintmax_t max_size = ANY_SIZE);

  // Creates the file for writing, exclusively: whatever is at the name and is not a directory
  // (a link, a pipe, a file of an earlier run) is removed first; the new file is then created
  // without following a link and fails when the name was taken again in between.
  static File create(const std::filesystem::path& path);

  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  std::FILE* stream() const { return stream_; }
  // The size when the file was opened.
  std::uintmax_t size() const { return size_; }
  // Flushes to disk (with sync) and closes; throws on any failure. A second call does nothing.
  void close(bool sync = false);
  // Hands the stream over to the caller, who closes it.
  std::FILE* release() { return std::exchange(stream_, nullptr); }

 private:
  File(std::FILE* stream, std::uintmax_t size, std::filesystem::path path)
      : stream_(stream), size_(size), path_(std::move(path)) {}
  std::FILE* stream_ = nullptr;
  std::uintmax_t size_ = 0;
  std::filesystem::path path_;
};

// The whole content of a small file (metadata), read through File::open_input.
std::string read_small_file(const std::filesystem::path& path, std::uintmax_t max_size);

// Writes the whole text to a file created by File::create (synced to disk when asked).
void write_new_file(const std::filesystem::path& path, std::string_view text, bool sync = false);

// Throws unless the path names a regular file that is not a link (for a file handed to
// another program, which opens it itself).
void check_regular_file(const std::filesystem::path& path);

// Makes room for a file another program creates itself (FFmpeg's outputs): removes a link,
// pipe, socket or regular file at the name, never what a link points to. A directory or a
// device is left alone. Nothing at the name is fine.
void clear_name(const std::filesystem::path& path);

namespace detail {
// Throws std::system_error(error) naming what failed and the path in the system's text (each
// system's files_<system>.cpp).
[[noreturn]] void fail_file(int error, const char* what, const std::filesystem::path& path);
}  // namespace detail

}  // namespace dubloom::platform
