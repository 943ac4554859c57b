#include "platform/file_manager.hpp"

#include "platform/process.hpp"

namespace dubloom::platform {

// "open <path>": Finder for a folder, the default application for a file.
void open_folder(const std::filesystem::path& folder) { start_detached({"/usr/bin/open", folder.string()}); }

void open_file(const std::filesystem::path& file) { start_detached({"/usr/bin/open", file.string()}); }

}  // namespace dubloom::platform
