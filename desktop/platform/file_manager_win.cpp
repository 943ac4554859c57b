#include "platform/file_manager.hpp"

#include "platform/windows_support.hpp"

#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#include <shellapi.h>

#include <system_error>

namespace dubloom::platform {

// Explorer shows the folder through the shell's "open" action; nobody waits for it.
void open_folder(const std::filesystem::path& folder) {
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof info;
  info.fMask = SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
  info.lpVerb = L"open";
  const std::wstring target = win::system_path(folder);
  info.lpFile = target.c_str();
  info.nShow = SW_SHOWNORMAL;
  if (!ShellExecuteExW(&info)) win::fail("Explorer could not be started");
}

}  // namespace dubloom::platform
