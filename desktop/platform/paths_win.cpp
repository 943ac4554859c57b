/*
 * Finds the user's folders and the running program, compares path components, tests whether a
 * folder takes new files and resolves links in paths. The folder lookups try an environment
 * variable first, then fall back to a system call or a path built on the home directory. A failed
 * system call gives an empty path, a default, false or a less resolved path instead of an
 * exception.
 */
#include "platform/paths.hpp"

#include "platform/environment.hpp"
#include "platform/windows_support.hpp"

#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>

#include <string>

namespace dubloom::platform {

namespace {

// An unset and an empty variable both give an empty path, which tells the callers to use their
// fallback.
std::filesystem::path variable_path(const char* name) {
  const auto value = environment(name);
  if (!value || value->empty()) return {};
  return std::filesystem::path(win::wide(*value));
}

}  // namespace

std::filesystem::path home_directory() {
  if (auto home = variable_path("USERPROFILE"); !home.empty()) return home;
  PWSTR folder = nullptr;
  std::filesystem::path out;
  if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_Profile, 0, nullptr, &folder))) out = folder;
  // The buffer has to be freed even when the call fails; freeing null does nothing.
  CoTaskMemFree(folder);
  return out.empty() ? std::filesystem::path(L"C:\\") : out;
}

std::filesystem::path data_directory() {
  if (auto local = variable_path("LOCALAPPDATA"); !local.empty()) return local;
  return home_directory() / L"AppData" / L"Local";
}

std::filesystem::path executable_path() {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return {};
    // A result that fills the buffer was cut short, so the size doubles (260, 520, 1040) until n,
    // which leaves out the terminator, is smaller.
    if (n < buffer.size()) {
      buffer.resize(n);
      break;
    }
    buffer.resize(buffer.size() * 2);
  }
  std::error_code ec;
  auto resolved = std::filesystem::canonical(std::filesystem::path(buffer), ec);
  return ec ? std::filesystem::path(buffer) : resolved;
}

std::string_view path_separators() { return "/\\"; }

bool same_path_component(const std::filesystem::path& a, const std::filesystem::path& b) {
  // Ordinal comparison with the ignore-case flag, so the result does not depend on the user's
  // locale.
  return CompareStringOrdinal(a.c_str(), -1, b.c_str(), -1, TRUE) == CSTR_EQUAL;
}

bool writable(const std::filesystem::path& directory) {
  // Windows answers this only by trying: a file that disappears when its handle closes.
  for (int attempt = 0; attempt < 8; ++attempt) {
    const std::wstring probe = win::system_path(directory / (L".dubloom-write-" + std::to_wstring(GetCurrentProcessId()) +
                                                            L"-" + std::to_wstring(GetTickCount64() + attempt)));
    HANDLE file = CreateFileW(probe.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (file != INVALID_HANDLE_VALUE) {
      CloseHandle(file);
      DeleteFileW(probe.c_str());  // in case the system kept it (Wine does)
      return true;
    }
    // Only a taken name is worth another attempt; any other error means the folder cannot be
    // written.
    if (GetLastError() != ERROR_FILE_EXISTS) return false;
  }
  return false;
}

// The C++ library does not follow reparse points here: the system names the final path of the
// longest part that exists (opened through its links), and the rest is appended as written.
std::filesystem::path resolved_path(const std::filesystem::path& path) {
  const std::filesystem::path absolute = std::filesystem::absolute(path).lexically_normal();
  std::filesystem::path existing = absolute;
  std::filesystem::path rest;
  for (;;) {
    // Without the backup flag a directory could not be opened. Any failure to open, not just a
    // missing entry, moves the search up to the parent.
    HANDLE handle = CreateFileW(win::system_path(existing).c_str(), FILE_READ_ATTRIBUTES,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle != INVALID_HANDLE_VALUE) {
      std::wstring buffer(MAX_PATH, L'\0');
      DWORD n = GetFinalPathNameByHandleW(handle, buffer.data(), static_cast<DWORD>(buffer.size()), VOLUME_NAME_DOS);
      if (n >= buffer.size()) {
        buffer.resize(n + 1);
        n = GetFinalPathNameByHandleW(handle, buffer.data(), static_cast<DWORD>(buffer.size()), VOLUME_NAME_DOS);
      }
      CloseHandle(handle);
      if (n == 0 || n >= buffer.size()) break;
      buffer.resize(n);
      // The longer prefix is tested first because the shorter one matches it too:
      // \\?\UNC\server\share becomes \\server\share, and \\?\C:\a becomes C:\a.
      if (buffer.rfind(L"\\\\?\\UNC\\", 0) == 0) buffer = L"\\\\" + buffer.substr(8);
      else if (buffer.rfind(L"\\\\?\\", 0) == 0) buffer = buffer.substr(4);
      return (std::filesystem::path(buffer) / rest).lexically_normal();
    }
    if (!existing.has_relative_path()) break;
    // If only C:\a exists of C:\a\b\c, rest grows from c to b\c. The empty case is separate
    // because appending an empty path would leave a trailing separator.
    rest = rest.empty() ? existing.filename() : existing.filename() / rest;
    existing = existing.parent_path();
  }
  return absolute;
}

}  // namespace dubloom::platform
