#include "platform/pending_file.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <random>
#include <string>
#include <system_error>

namespace dubloom::platform {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(const char* what) { throw std::system_error(errno, std::generic_category(), what); }

std::string random_suffix() {
  static thread_local std::mt19937_64 generator{std::random_device{}()};
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(generator()));
  return text;
}

bool same_file(int fd, const fs::path& path) {
  struct stat open_file {}, named {};
  return ::fstat(fd, &open_file) == 0 && ::lstat(path.c_str(), &named) == 0 && open_file.st_dev == named.st_dev &&
         open_file.st_ino == named.st_ino;
}

void sync_folder(const fs::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) fail("open the folder");
  const int synced = ::fsync(fd);
  const int error = errno;
  ::close(fd);
  // Some file systems cannot sync a folder; the name is then as durable as they make it.
  if (synced != 0 && error != EINVAL && error != EROFS) throw std::system_error(error, std::generic_category(), "fsync the folder");
}

// Gives a named temporary its final name without replacing anything.
bool rename_no_replace(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno == EEXIST) return false;
  if (errno != EINVAL && errno != ENOSYS) fail("rename");
  // A file system without the flag: a hard link refuses a taken name too.
  if (::link(from.c_str(), to.c_str()) == 0) {
    ::unlink(from.c_str());
    return true;
  }
  if (errno == EEXIST) return false;
  if (errno != EPERM && errno != EOPNOTSUPP) fail("link");
  // Neither (FAT): a check and a rename, the best such a file system allows.
  struct stat taken {};
  if (::lstat(to.c_str(), &taken) == 0) return false;
  if (::rename(from.c_str(), to.c_str()) != 0) fail("rename");
  return true;
}

}  // namespace

PendingFile::PendingFile(const fs::path& folder, std::string_view hidden_prefix) : folder_(folder) {
  native_ = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0644);
  if (native_ >= 0) return;
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) fail("create the file");
  // No unnamed files here: a hidden name, locked for as long as this writer lives.
  for (;;) {
    const fs::path name = folder / (std::string(hidden_prefix) + random_suffix());
    const int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      fail("create the file");
    }
    // A cleaner may have taken the file between its creation and the lock: then it is gone
    // or about to go, and another name is tried.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && same_file(fd, name)) {
      native_ = fd;
      temporary_ = name;
      return;
    }
    ::close(fd);
  }
}

PendingFile::~PendingFile() {
  if (!published_ && !temporary_.empty()) ::unlink(temporary_.c_str());
  if (native_ >= 0) ::close(static_cast<int>(native_));
}

void PendingFile::write(const char* data, std::size_t size) {
  const int fd = static_cast<int>(native_);
  while (size > 0) {
    const auto n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("write");
    }
    if (n == 0) throw std::system_error(EIO, std::generic_category(), "write");
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

std::size_t PendingFile::read_at(std::uint64_t offset, char* buffer, std::size_t size) {
  const int fd = static_cast<int>(native_);
  std::size_t filled = 0;
  while (filled < size) {
    const auto n = ::pread(fd, buffer + filled, size - filled, static_cast<off_t>(offset + filled));
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("read back");
    }
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  return filled;
}

void PendingFile::sync() {
  if (::fsync(static_cast<int>(native_)) != 0) fail("fsync");
}

bool PendingFile::publish(const fs::path& name) {
  const int fd = static_cast<int>(native_);
  if (temporary_.empty()) {
    // linkat gives an unnamed file its name and refuses a taken one. The descriptor itself
    // needs a privilege; its /proc entry does not.
    if (::linkat(fd, "", AT_FDCWD, name.c_str(), AT_EMPTY_PATH) != 0) {
      if (errno == EEXIST) return false;
      const std::string self = "/proc/self/fd/" + std::to_string(fd);
      if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) != 0) {
        if (errno == EEXIST) return false;
        fail("name the file");
      }
    }
  } else if (!rename_no_replace(temporary_, name)) {
    return false;
  }
  published_ = true;
  sync_folder(folder_);
  return true;
}

void remove_abandoned(const fs::path& folder, std::string_view hidden_prefix) {
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path path = it->path();
    if (path.filename().string().rfind(hidden_prefix, 0) != 0) continue;
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat info {};
    // Only a regular file that no writer holds, and still the file of that name.
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0 && same_file(fd, path))
      ::unlink(path.c_str());
    ::close(fd);
  }
}

}  // namespace dubloom::platform
