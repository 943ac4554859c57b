// Facts about the running system that the media tools and their log depend on.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace dubloom::platform {

// Where the shipped media tools are under "exec/": "win" on Windows, "mac" elsewhere.
std::string tool_folder();

// The file name of a program: "<name>.exe" on Windows, the name itself elsewhere.
std::string executable_name(std::string_view name);

// The processor architecture name the operating system reports (uname -m: "x86_64",
// "arm64", "aarch64").
std::string architecture();

// The folder of the media diagnostic log: <home>/Library/Logs/DubLoom on macOS; elsewhere
// $LOCALAPPDATA/DubLoom, or <home>/.local/state/DubLoom when LOCALAPPDATA is not set.
std::filesystem::path log_directory();

}  // namespace dubloom::platform
