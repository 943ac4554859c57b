// What the Windows files of the platform layer share: UTF-8 <-> UTF-16 at every system call,
// system error codes as exceptions, and paths beyond MAX_PATH.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace dubloom::platform::win {

// UTF-8 text as UTF-16; throws std::invalid_argument on bytes that are not UTF-8.
std::wstring wide(std::string_view utf8);
// UTF-16 text as UTF-8 (an unpaired surrogate becomes U+FFFD).
std::string narrow(std::wstring_view utf16);

// A path for the W functions: absolute paths longer than MAX_PATH get the "\\?\" prefix.
std::wstring system_path(const std::filesystem::path& path);

// Throws std::system_error with the system's error code (GetLastError() by default).
[[noreturn]] void fail(const std::string& what);
[[noreturn]] void fail(const std::string& what, unsigned long error);

}  // namespace dubloom::platform::win
