#include "platform/pending_file.hpp"

#include "platform/directory.hpp"
#include "platform/windows_support.hpp"

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <cstring>
#include <random>
#include <string>
#include <system_error>
#include <vector>

namespace dubloom::platform {

namespace fs = std::filesystem;

namespace {

HANDLE handle_of(std::intptr_t native) { return reinterpret_cast<HANDLE>(native); }

std::string random_suffix() {
  static thread_local std::mt19937_64 generator{std::random_device{}()};
  static const char digits[] = "0123456789abcdef";
  std::string text(16, '0');
  auto value = generator();
  for (auto& c : text) {
    c = digits[value & 15];
    value >>= 4;
  }
  return text;
}

}  // namespace

// Windows has no file without a name: the copy is made under a hidden name, opened without
// sharing its deletion, so that no other process can remove it while this one writes; the
// system closes the handle when the writer dies, and the next writer may then remove it.
PendingFile::PendingFile(const fs::path& folder, std::string_view hidden_prefix) : folder_(folder) {
  for (;;) {
    const fs::path name = folder / win::wide(std::string(hidden_prefix) + random_suffix());
    HANDLE file = CreateFileW(win::system_path(name).c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, FILE_SHARE_READ,
                              nullptr, CREATE_NEW, FILE_ATTRIBUTE_HIDDEN, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
      if (GetLastError() == ERROR_FILE_EXISTS) continue;
      win::fail("cannot create " + win::narrow(name.native()));
    }
    native_ = reinterpret_cast<std::intptr_t>(file);
    temporary_ = name;
    return;
  }
}

PendingFile::~PendingFile() {
  if (native_ == -1) return;
  if (!published_) {
    FILE_DISPOSITION_INFO dispose{};
    dispose.DeleteFile = TRUE;
    SetFileInformationByHandle(handle_of(native_), FileDispositionInfo, &dispose, sizeof dispose);
  }
  CloseHandle(handle_of(native_));
}

void PendingFile::write(const char* data, std::size_t size) {
  while (size > 0) {
    const DWORD chunk = size > 0x40000000 ? 0x40000000 : static_cast<DWORD>(size);
    DWORD written = 0;
    if (!WriteFile(handle_of(native_), data, chunk, &written, nullptr)) win::fail("write");
    if (written == 0) win::fail("write", ERROR_WRITE_FAULT);
    data += written;
    size -= written;
  }
}

std::size_t PendingFile::read_at(std::uint64_t offset, char* buffer, std::size_t size) {
  std::size_t filled = 0;
  while (filled < size) {
    const std::size_t left = size - filled;
    const DWORD chunk = left > 0x40000000 ? 0x40000000 : static_cast<DWORD>(left);
    OVERLAPPED at{};
    const std::uint64_t position = offset + filled;
    at.Offset = static_cast<DWORD>(position & 0xffffffffu);
    at.OffsetHigh = static_cast<DWORD>(position >> 32);
    DWORD got = 0;
    if (!ReadFile(handle_of(native_), buffer + filled, chunk, &got, &at)) {
      if (GetLastError() == ERROR_HANDLE_EOF) break;
      win::fail("read back");
    }
    if (got == 0) break;
    filled += got;
  }
  return filled;
}

void PendingFile::sync() {
  if (!FlushFileBuffers(handle_of(native_))) win::fail("flush");
}

// Renamed through its own handle without replacing: a taken name fails with
// ERROR_ALREADY_EXISTS (the same as MoveFileExW without MOVEFILE_REPLACE_EXISTING). A rename
// keeps the attributes, so the temporary is made visible first: the name must not appear as
// a hidden file the user cannot find.
bool PendingFile::publish(const fs::path& name) {
  FILE_BASIC_INFO basic{};
  if (!GetFileInformationByHandleEx(handle_of(native_), FileBasicInfo, &basic, sizeof basic))
    win::fail("read the attributes");
  basic.FileAttributes &= ~static_cast<DWORD>(FILE_ATTRIBUTE_HIDDEN);
  if (basic.FileAttributes == 0) basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
  if (!SetFileInformationByHandle(handle_of(native_), FileBasicInfo, &basic, sizeof basic))
    win::fail("show the file");
  const std::wstring target = win::system_path(name);
  const std::size_t bytes = sizeof(FILE_RENAME_INFO) + target.size() * sizeof(wchar_t);
  std::vector<unsigned char> storage(bytes, 0);
  auto* rename = reinterpret_cast<FILE_RENAME_INFO*>(storage.data());
  rename->ReplaceIfExists = FALSE;
  rename->RootDirectory = nullptr;
  rename->FileNameLength = static_cast<DWORD>(target.size() * sizeof(wchar_t));
  std::memcpy(rename->FileName, target.c_str(), target.size() * sizeof(wchar_t));
  if (!SetFileInformationByHandle(handle_of(native_), FileRenameInfo, rename, static_cast<DWORD>(bytes))) {
    const DWORD error = GetLastError();
    if (error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS) return false;
    win::fail("name the file", error);
  }
  published_ = true;
  if (!FlushFileBuffers(handle_of(native_))) win::fail("flush");
  return true;
}

void remove_abandoned(const fs::path& folder, std::string_view hidden_prefix) {
  std::error_code ec;
  const std::wstring prefix = win::wide(hidden_prefix);
  for (const auto& entry : list_directory(folder, ec)) {
    if (entry.path.filename().native().rfind(prefix, 0) != 0 || entry.type != fs::file_type::regular) continue;
    // Refused while its writer still has it open (it shares no deletion).
    DeleteFileW(win::system_path(entry.path).c_str());
  }
}

}  // namespace dubloom::platform
