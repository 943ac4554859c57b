// Showing a folder in the system file manager.
#pragma once

#include <filesystem>

namespace dubloom::platform {

// Opens the folder in the system file manager without waiting for it: "xdg-open <folder>"
// on Linux ("open <folder>" on macOS, the shell's "open" action on Windows). Throws
// std::system_error when the opener cannot be started.
void open_folder(const std::filesystem::path& folder);

}  // namespace dubloom::platform
