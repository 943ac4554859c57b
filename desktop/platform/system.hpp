// Facts about the running system that the media tools and their log depend on.
#pragma once

#include <filesystem>
#include <string>

namespace dubloom::platform {

// True on Windows (tools are "exec/win/<name>.exe" there).
bool windows();

// The processor architecture name the operating system reports (uname -m: "x86_64",
// "arm64", "aarch64").
std::string architecture();

// The folder of the media diagnostic log: <home>/Library/Logs/DubLoom on macOS; elsewhere
// $LOCALAPPDATA/DubLoom, or <home>/.local/state/DubLoom when LOCALAPPDATA is not set.
std::filesystem::path log_directory();

}  // namespace dubloom::platform
