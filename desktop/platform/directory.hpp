// Listing and removing folders without following links. On Windows the calls take "\\?\"
// paths beyond MAX_PATH, so that deep folders are listed and removed too (the C++ library's
// own directory iteration stops at MAX_PATH there).
#pragma once

#include <filesystem>
#include <system_error>
#include <vector>

namespace dubloom::platform {

struct DirectoryEntry {
  std::filesystem::path path;       // the folder joined with the entry's name
  std::filesystem::file_type type;  // what the entry itself is: a link is a symlink, never its target
};

// The entries of the folder, without "." and "..", in the system's order. The first form
// throws std::system_error when the folder cannot be read; the second sets ec and returns
// what it read until then.
std::vector<DirectoryEntry> list_directory(const std::filesystem::path& folder);
std::vector<DirectoryEntry> list_directory(const std::filesystem::path& folder, std::error_code& ec);

// Removes the path and, when it is a folder and not a link, everything in it; a link is
// removed itself, never what it leads to. Nothing at the path is no failure.
void remove_tree(const std::filesystem::path& path, std::error_code& ec);

}  // namespace dubloom::platform
