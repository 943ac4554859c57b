/*
 * Converts text between UTF-8 and UTF-16 with the Win32 conversion calls, prepares paths for the
 * wide-character functions and turns system error codes into exceptions. Nothing is kept between
 * calls; the one-argument fail reads the thread's last error and hands it to the other.
 */
#include "platform/windows_support.hpp"

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <stdexcept>
#include <system_error>

namespace dubloom::platform::win {

std::wstring wide(std::string_view utf8) {
  // Empty text is answered here because the conversion call fails on a length of 0, which would
  // end in the exception below.
  if (utf8.empty()) return {};
  const int size = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), static_cast<int>(utf8.size()),
                                       nullptr, 0);
  if (size <= 0) throw std::invalid_argument("text is not UTF-8");
  std::wstring out(static_cast<std::size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), static_cast<int>(utf8.size()), out.data(), size);
  return out;
}

std::string narrow(std::wstring_view utf16) {
  if (utf16.empty()) return {};
  const int size = WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), nullptr, 0,
                                       nullptr, nullptr);
  if (size <= 0) throw std::invalid_argument("text is not UTF-16");
  std::string out(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), out.data(), size, nullptr, nullptr);
  return out;
}

std::wstring system_path(const std::filesystem::path& path) {
  std::wstring text = path.native();
  for (auto& c : text)
    if (c == L'/') c = L'\\';
  // Tested after the slashes are turned, so C:/a counts as a drive path too. Relative and \\server
  // paths come back without the prefix at any length.
  const bool drive = text.size() >= 3 && text[1] == L':' && text[2] == L'\\';
  const bool prefixed = text.rfind(L"\\\\?\\", 0) == 0;
  if (text.size() < MAX_PATH || prefixed || !drive) return text;
  return L"\\\\?\\" + text;
}

void fail(const std::string& what) { fail(what, GetLastError()); }

void fail(const std::string& what, unsigned long error) {
  throw std::system_error(static_cast<int>(error), std::system_category(), what);
}

}  // namespace dubloom::platform::win
