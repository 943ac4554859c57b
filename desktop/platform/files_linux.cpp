/*
 * Opens, checks and clears files with POSIX calls, reporting failures as errno values in
 * std::system_error. Reading checks the opened descriptor before a stream is made of it; writing
 * clears the name and then creates it exclusively. Until a File holds the stream, each failing
 * step closes the descriptor itself before it throws.
 */
#include "platform/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

namespace dubloom::platform {

namespace fs = std::filesystem;

void detail::fail_file(int error, const char* what, const fs::path& path) {
  throw std::system_error(error, std::generic_category(), std::string(what) + " " + path.string());
}

namespace {

[[noreturn]] void fail(int error, const char* what, const fs::path& path) { detail::fail_file(error, what, path); }

[[noreturn]] void fail(std::errc error, const char* what, const fs::path& path) {
  fail(static_cast<int>(error), what, path);
}

// Takes over the descriptor: on success the stream owns it, on failure it is closed here. errno is
// saved first because close may change it.
std::FILE* stream_of(int fd, const char* mode, const fs::path& path) {
  std::FILE* stream = ::fdopen(fd, mode);
  if (!stream) {
    const int error = errno;
    ::close(fd);
    fail(error, "cannot open", path);
  }
  return stream;
}

}  // namespace

File File::open_input(const fs::path& path, std::uintmax_t max_size) {
  // O_NONBLOCK: opening a pipe that has no writer returns at once instead of waiting; the
  // type is then checked on what was opened, not on the name.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    const int error = errno;
    fail(error, error == ELOOP ? "a link, not a file:" : "cannot open", path);
  }
  // fstat asks about the open descriptor, so swapping the name after the open cannot change what
  // is checked.
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    const int error = errno;
    ::close(fd);
    fail(error, "cannot open", path);
  }
  if (!S_ISREG(info.st_mode)) {
    ::close(fd);
    fail(std::errc::invalid_argument, "not a regular file:", path);
  }
  // The limit is inclusive: with max_size 100, a file of 100 bytes opens and one of 101 is
  // refused.
  if (static_cast<std::uintmax_t>(info.st_size) > max_size) {
    ::close(fd);
    fail(std::errc::file_too_large, "too large:", path);
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return File(stream_of(fd, "rb", path), static_cast<std::uintmax_t>(info.st_size), path);
}

File File::create(const fs::path& path) {
  // At most two tries: EEXIST at attempt 0 clears the name again, EEXIST at attempt 1 throws. Any
  // other error throws at once.
  for (int attempt = 0;; ++attempt) {
    clear_name(path);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0644);
    if (fd >= 0) return File(stream_of(fd, "wb", path), 0, path);
    // Taken again between the removal and the creation: once more, then give up.
    if (errno != EEXIST || attempt == 1) fail(errno, "cannot create", path);
  }
}

void File::close(bool sync) {
  if (!stream_) return;
  // The member is emptied before anything can fail, so the destructor does not close the stream
  // again after a throw.
  std::FILE* stream = std::exchange(stream_, nullptr);
  int error = 0;
  if (std::fflush(stream) != 0) error = errno;
  // The flush must come first, since fsync sees only what has left the stdio buffer.
  if (!error && sync && ::fsync(::fileno(stream)) != 0) error = errno;
  // Closes even after an earlier error, and reports the first one.
  if (std::fclose(stream) != 0 && !error) error = errno;
  if (error) fail(error, "cannot write", path_);
}

void check_regular_file(const fs::path& path) {
  // lstat describes the link itself; stat would follow it and hide it.
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) fail(errno, "cannot open", path);
  if (S_ISLNK(info.st_mode)) fail(ELOOP, "a link, not a file:", path);
  if (!S_ISREG(info.st_mode)) fail(std::errc::invalid_argument, "not a regular file:", path);
}

void clear_name(const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) {
    if (errno == ENOENT) return;
    fail(errno, "cannot inspect", path);
  }
  if (S_ISDIR(info.st_mode) || S_ISCHR(info.st_mode) || S_ISBLK(info.st_mode)) return;
  // ENOENT here means the entry vanished after lstat, which leaves the name free as wanted.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) fail(errno, "cannot remove", path);
}

}  // namespace dubloom::platform
