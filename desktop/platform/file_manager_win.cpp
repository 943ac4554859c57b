#include "platform/file_manager.hpp"

#include "platform/windows_support.hpp"

#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#include <shellapi.h>

#include <string>

namespace dubloom::platform {

namespace {

// The shell's "open" action: Explorer for a folder, the registered application for a file;
// nobody waits for it.
void shell_open(const std::filesystem::path& path, const char* failure) {
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof info;
  info.fMask = SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
  info.lpVerb = L"open";
  const std::wstring target = win::system_path(path);
  info.lpFile = target.c_str();
  info.nShow = SW_SHOWNORMAL;
  if (!ShellExecuteExW(&info)) win::fail(failure);
}

}  // namespace

void open_folder(const std::filesystem::path& folder) { shell_open(folder, "Explorer could not be started"); }

void open_file(const std::filesystem::path& file) { shell_open(file, "the file's application could not be started"); }

}  // namespace dubloom::platform
