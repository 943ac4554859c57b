// A cross-process lock held by the operating system on a lock file. The lock belongs to the
// holder's open file, not to the file's existence: a lock file left behind by an ended process
// blocks nobody.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>

namespace dubloom::platform {

class FileLock {
 public:
  virtual ~FileLock() = default;  // releases the lock
};

// Opens (creating it when missing) the lock file and takes an exclusive lock on it, waiting at
// most `wait`. Returns nullptr when another holder keeps it for that long. Throws
// std::system_error when the file cannot be opened or locked for any other reason.
// The lock is also exclusive between two holders inside one process. A link at the name is
// refused (std::system_error), never followed.
std::unique_ptr<FileLock> lock_file(const std::filesystem::path& path, std::chrono::milliseconds wait);

}  // namespace dubloom::platform
