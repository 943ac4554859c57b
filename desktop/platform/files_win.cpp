// Opening files on Windows: the handle is opened on the name itself (a reparse point, i.e. a
// symbolic link or a junction, is opened as what it is, not followed) and checked before a
// C stream is made of it. Names are UTF-16.
#include "platform/files.hpp"

#include "platform/windows_support.hpp"

#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#include <fcntl.h>
#include <io.h>

#include <cerrno>
#include <system_error>
#include <utility>

namespace dubloom::platform {

namespace fs = std::filesystem;

void detail::fail_file(int error, const char* what, const fs::path& path) {
  throw std::system_error(error, std::generic_category(), std::string(what) + " " + win::narrow(path.native()));
}

namespace {

// The portable error of a system error code, so that callers test std::errc on every system.
int portable(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME: return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION: return EACCES;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS: return EEXIST;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL: return ENOSPC;
    case ERROR_DIR_NOT_EMPTY: return ENOTEMPTY;
    case ERROR_CANT_ACCESS_FILE:
    case ERROR_CANT_RESOLVE_FILENAME: return ELOOP;
    default: return EIO;
  }
}

[[noreturn]] void fail(int error, const char* what, const fs::path& path) { detail::fail_file(error, what, path); }

[[noreturn]] void fail(std::errc error, const char* what, const fs::path& path) {
  fail(static_cast<int>(error), what, path);
}

[[noreturn]] void fail_system(const char* what, const fs::path& path) { fail(portable(GetLastError()), what, path); }

std::FILE* stream_of(HANDLE handle, bool input, const fs::path& path) {
  const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(handle), input ? _O_RDONLY | _O_BINARY : _O_WRONLY | _O_BINARY);
  if (fd < 0) {
    CloseHandle(handle);
    fail(EMFILE, "cannot open", path);
  }
  std::FILE* stream = ::_fdopen(fd, input ? "rb" : "wb");
  if (!stream) {
    const int error = errno;
    ::_close(fd);
    fail(error, "cannot open", path);
  }
  return stream;
}

// Removes the entry itself, opened as what it is (a link, not its target), by marking the
// open handle for deletion.
void remove_entry(const std::wstring& name, const fs::path& path) {
  HANDLE handle = CreateFileW(name.c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    if (GetLastError() == ERROR_FILE_NOT_FOUND) return;
    fail_system("cannot remove", path);
  }
  FILE_DISPOSITION_INFO disposition{TRUE};
  const bool removed = SetFileInformationByHandle(handle, FileDispositionInfo, &disposition, sizeof disposition);
  const DWORD error = GetLastError();
  CloseHandle(handle);
  if (!removed) fail(portable(error), "cannot remove", path);
}

}  // namespace

File File::open_input(const fs::path& path, std::uintmax_t max_size) {
  // The name is checked as well as the handle: Wine reports a host's link to a folder as a
  // reparse point by name only.
  if (const DWORD attributes = GetFileAttributesW(win::system_path(path).c_str());
      attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT))
    fail(std::errc::too_many_symbolic_link_levels, "a link, not a file:", path);
  HANDLE handle = CreateFileW(win::system_path(path).c_str(), GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                              FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) fail_system("cannot open", path);
  FILE_ATTRIBUTE_TAG_INFO tag{};
  LARGE_INTEGER size{};
  const bool known = GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &tag, sizeof tag) &&
                     GetFileSizeEx(handle, &size);
  const bool disk_file = GetFileType(handle) == FILE_TYPE_DISK;
  if (!known) {
    const DWORD error = GetLastError();
    CloseHandle(handle);
    fail(portable(error), "cannot open", path);
  }
  if (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    CloseHandle(handle);
    fail(std::errc::too_many_symbolic_link_levels, "a link, not a file:", path);
  }
  if (!disk_file || (tag.FileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
    CloseHandle(handle);
    fail(std::errc::invalid_argument, "not a regular file:", path);
  }
  if (static_cast<std::uintmax_t>(size.QuadPart) > max_size) {
    CloseHandle(handle);
    fail(std::errc::file_too_large, "too large:", path);
  }
  return File(stream_of(handle, true, path), static_cast<std::uintmax_t>(size.QuadPart), path);
}

File File::create(const fs::path& path) {
  for (int attempt = 0;; ++attempt) {
    clear_name(path);
    // CREATE_NEW fails on any entry of the name, a link included.
    HANDLE handle = CreateFileW(win::system_path(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                                FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle != INVALID_HANDLE_VALUE) return File(stream_of(handle, false, path), 0, path);
    const DWORD error = GetLastError();
    // Taken again between the removal and the creation: once more, then give up.
    if ((error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) || attempt == 1)
      fail(portable(error), "cannot create", path);
  }
}

void File::close(bool sync) {
  if (!stream_) return;
  std::FILE* stream = std::exchange(stream_, nullptr);
  int error = 0;
  if (std::fflush(stream) != 0) error = errno ? errno : EIO;
  if (!error && sync) {
    HANDLE handle = reinterpret_cast<HANDLE>(::_get_osfhandle(::_fileno(stream)));
    if (!FlushFileBuffers(handle)) error = portable(GetLastError());
  }
  if (std::fclose(stream) != 0 && !error) error = errno ? errno : EIO;
  if (error) fail(error, "cannot write", path_);
}

void check_regular_file(const fs::path& path) {
  const DWORD attributes = GetFileAttributesW(win::system_path(path).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) fail_system("cannot open", path);
  if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) fail(ELOOP, "a link, not a file:", path);
  if (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE))
    fail(std::errc::invalid_argument, "not a regular file:", path);
}

void clear_name(const fs::path& path) {
  const std::wstring name = win::system_path(path);
  const DWORD attributes = GetFileAttributesW(name.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return;
    fail(portable(error), "cannot inspect", path);
  }
  if (attributes & FILE_ATTRIBUTE_DEVICE) return;
  const bool link = attributes & FILE_ATTRIBUTE_REPARSE_POINT;
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
    // A junction or a link to a folder goes (the link only, never the folder's content);
    // a real folder stays.
    if (link) remove_entry(name, path);
    return;
  }
  remove_entry(name, path);
}

}  // namespace dubloom::platform
