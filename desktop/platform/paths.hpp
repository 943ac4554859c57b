// Where things are on this machine: the home directory, the platform data and log folders,
// and this program's own executable.
#pragma once

#include <filesystem>
#include <string_view>

namespace dubloom::platform {

// The user's home directory (HOME, else the password database).
std::filesystem::path home_directory();

// The per-user data folder: XDG_DATA_HOME, else <home>/.local/share (Linux);
// LOCALAPPDATA on Windows; <home>/Library/Application Support on macOS.
std::filesystem::path data_directory();

// The absolute path of the running executable, symbolic links resolved.
std::filesystem::path executable_path();

// The characters that separate a path's components: "/" (and "\\" on Windows).
std::string_view path_separators();

// Whether two names of path components name the same entry: letter case is ignored on
// Windows (ordinal, as its file systems compare names), names compare exactly elsewhere.
bool same_path_component(const std::filesystem::path& a, const std::filesystem::path& b);

// Whether two paths are the same text as this system compares names: component by component
// with same_path_component (letter case ignored on Windows). Neither path is resolved, so
// callers compare normalised or resolved forms.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

// The absolute path with every link on its way followed (symbolic links; on Windows every
// reparse point, junctions included) and "." and ".." resolved; components that do not exist
// yet are kept as written.
std::filesystem::path resolved_path(const std::filesystem::path& path);

// Whether this user may create files in the directory.
bool writable(const std::filesystem::path& directory);

}  // namespace dubloom::platform
