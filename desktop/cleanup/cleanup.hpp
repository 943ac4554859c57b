// The task workspace's safety checks and the removal of a task's local files.
#pragma once

#include <filesystem>
#include <vector>

namespace dubloom::cleanup {

// Refuses a path that is a link (whatever it points to) or that exists as something other
// than a directory; an absent path or a real directory passes. Throws ClientError with code
// "LOCAL_CLEANUP_UNSAFE".
void check_directory(const std::filesystem::path& path);

// Removes everything inside directory except the protected paths (each recognised by its
// absolute form and by its resolved form), then every folder left empty, directory itself
// included. Links are removed themselves and never followed or entered. A missing directory
// counts as clean. check_directory's refusals are raised as ClientError; any other
// file-system failure stops the removal and passes up as std::filesystem::filesystem_error,
// leaving removed what was removed.
void remove_task_files(const std::filesystem::path& directory,
                       const std::vector<std::filesystem::path>& protected_paths = {});

}  // namespace dubloom::cleanup
