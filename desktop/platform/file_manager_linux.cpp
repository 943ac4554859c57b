#include "platform/file_manager.hpp"

#include "platform/process.hpp"

namespace dubloom::platform {

// "xdg-open <path>": the desktop picks the file manager for a folder and the default
// application for a file.
void open_folder(const std::filesystem::path& folder) { start_detached({"xdg-open", folder.string()}); }

void open_file(const std::filesystem::path& file) { start_detached({"xdg-open", file.string()}); }

}  // namespace dubloom::platform
