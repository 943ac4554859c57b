#include "platform/file_lock.hpp"

#include "platform/windows_support.hpp"

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <algorithm>
#include <thread>

namespace dubloom::platform {

namespace {

// LockFileEx locks belong to the open handle: two opens of the same file (in one process or
// in two) exclude each other, and the system releases the lock when the handle closes,
// including when its process ends.
class HandleLock final : public FileLock {
 public:
  explicit HandleLock(HANDLE file) : file_(file) {}
  ~HandleLock() override {
    OVERLAPPED whole{};
    UnlockFileEx(file_, 0, MAXDWORD, MAXDWORD, &whole);
    CloseHandle(file_);
  }

 private:
  HANDLE file_;
};

}  // namespace

std::unique_ptr<FileLock> lock_file(const std::filesystem::path& path, std::chrono::milliseconds wait) {
  HANDLE file = CreateFileW(win::system_path(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) win::fail("cannot open lock file " + win::narrow(path.native()));
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    OVERLAPPED whole{};
    if (LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD, &whole))
      return std::make_unique<HandleLock>(file);
    const DWORD error = GetLastError();
    if (error != ERROR_LOCK_VIOLATION && error != ERROR_IO_PENDING) {
      CloseHandle(file);
      win::fail("cannot lock " + win::narrow(path.native()), error);
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      CloseHandle(file);
      return nullptr;
    }
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(std::chrono::milliseconds(10), deadline - now));
  }
}

}  // namespace dubloom::platform
