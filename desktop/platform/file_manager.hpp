// Handing a folder or a file to the system: the file manager shows a folder, the default
// application (the video player for a video) opens a file.
#pragma once

#include <filesystem>

namespace dubloom::platform {

// Opens the folder in the system file manager without waiting for it: "xdg-open <folder>"
// on Linux ("open <folder>" on macOS, the shell's "open" action on Windows). Throws
// std::system_error when the opener cannot be started.
void open_folder(const std::filesystem::path& folder);

// Opens the file in the application the system uses for its type, the same way and with the
// same failure as open_folder.
void open_file(const std::filesystem::path& file);

}  // namespace dubloom::platform
