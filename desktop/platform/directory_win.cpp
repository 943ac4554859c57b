// Folders listed with FindFirstFileExW on "\\?\" paths beyond MAX_PATH. Every reparse point
// (symbolic link, junction, cloud placeholder) is reported as a link, as is_link() sees it.
#include "platform/directory.hpp"

#include "platform/windows_support.hpp"

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

namespace dubloom::platform {

namespace fs = std::filesystem;

namespace {

// The link test comes first because a junction carries both bits: 0x410 (0x400 reparse point, 0x10
// directory) must give symlink, or callers would take it for a real folder.
fs::file_type type_of(DWORD attributes) {
  if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) return fs::file_type::symlink;
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) return fs::file_type::directory;
  return fs::file_type::regular;
}

}  // namespace

std::vector<DirectoryEntry> list_directory(const fs::path& folder, std::error_code& ec) {
  std::vector<DirectoryEntry> out;
  ec.clear();
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileExW(win::system_path(folder / L"*").c_str(), FindExInfoBasic, &found,
                                   FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH);
  if (search == INVALID_HANDLE_VALUE) {
    ec.assign(static_cast<int>(GetLastError()), std::system_category());
    return out;
  }
  do {
    const std::wstring name = found.cFileName;
    // In a do-while, continue jumps to the condition, so FindNextFileW still advances past the
    // skipped name.
    if (name == L"." || name == L"..") continue;
    out.push_back({folder / name, type_of(found.dwFileAttributes)});
  } while (FindNextFileW(search, &found));
  // Read before FindClose, which may overwrite the thread's last error. ERROR_NO_MORE_FILES is the
  // normal end of a listing.
  const DWORD error = GetLastError();
  FindClose(search);
  if (error != ERROR_NO_MORE_FILES) ec.assign(static_cast<int>(error), std::system_category());
  return out;
}

std::vector<DirectoryEntry> list_directory(const fs::path& folder) {
  std::error_code ec;
  auto out = list_directory(folder, ec);
  if (ec) throw std::system_error(ec, "cannot list " + win::narrow(folder.native()));
  return out;
}

// Works depth first, since RemoveDirectoryW takes only empty folders. A failing child does not
// stop its siblings from being removed, but its error is kept and the folders above it stay.
void remove_tree(const fs::path& path, std::error_code& ec) {
  ec.clear();
  const std::wstring name = win::system_path(path);
  const DWORD attributes = GetFileAttributesW(name.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD error = GetLastError();
    if (error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND) ec.assign(static_cast<int>(error), std::system_category());
    return;
  }
  const bool folder = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  if (folder && !(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    for (const auto& entry : list_directory(path, ec)) {
      // Each child gets its own code because remove_tree clears the one it is given: sharing ec
      // would let a later success wipe an earlier failure.
      std::error_code inner;
      remove_tree(entry.path, inner);
      // The first error wins, including one from a listing that broke off partway.
      if (inner && !ec) ec = inner;
    }
    if (ec) return;
  }
  // A link to a folder is removed as a folder entry, the link alone.
  if (!(folder ? RemoveDirectoryW(name.c_str()) : DeleteFileW(name.c_str())))
    ec.assign(static_cast<int>(GetLastError()), std::system_category());
}

}  // namespace dubloom::platform
