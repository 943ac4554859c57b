/*
 * Loads a DLL and wraps its handle in an object that frees it on destruction, so addresses from
 * symbol() must not be used after that object is gone.
 */
#include "platform/shared_library.hpp"

#include "platform/windows_support.hpp"

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

namespace dubloom::platform {

namespace {

class DllLibrary final : public SharedLibrary {
 public:
  explicit DllLibrary(HMODULE module) : module_(module) {}
  ~DllLibrary() override { FreeLibrary(module_); }
  void* symbol(const std::string& name) const override {
    return reinterpret_cast<void*>(GetProcAddress(module_, name.c_str()));
  }

 private:
  HMODULE module_;
};

std::string system_message(DWORD error) {
  wchar_t* text = nullptr;
  // ALLOCATE_BUFFER makes the call store a new buffer's address in text, hence the cast of &text;
  // IGNORE_INSERTS leaves placeholders such as %1 alone, as no arguments are passed.
  const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                     FORMAT_MESSAGE_IGNORE_INSERTS,
                                 nullptr, error, 0, reinterpret_cast<LPWSTR>(&text), 0, nullptr);
  std::wstring message = n ? std::wstring(text, n) : std::wstring();
  // Still null when formatting failed, which LocalFree accepts.
  LocalFree(text);
  while (!message.empty() && (message.back() == L'\n' || message.back() == L'\r')) message.pop_back();
  // A code without system text, say 12345, gives "error 12345".
  return message.empty() ? "error " + std::to_string(error) : win::narrow(message);
}

}  // namespace

// The module's own folder is searched for the libraries it needs.
std::unique_ptr<SharedLibrary> load_library(const std::filesystem::path& path, std::string& error) {
  HMODULE module = LoadLibraryExW(win::system_path(path).c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (!module) {
    error = system_message(GetLastError());
    return nullptr;
  }
  return std::make_unique<DllLibrary>(module);
}

}  // namespace dubloom::platform
