#include "platform/environment.hpp"

#include "platform/windows_support.hpp"

#include <windows.h>
#include <shellapi.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

namespace dubloom::platform {

// The C runtime's wide environment: _wputenv_s keeps it and the process's own in step, so
// both this program's readers and its children see a change.
std::optional<std::string> environment(const std::string& name) {
  if (const wchar_t* value = ::_wgetenv(win::wide(name).c_str())) return win::narrow(value);
  return std::nullopt;
}

void set_environment(const std::string& name, const std::optional<std::string>& value) {
  // An empty value removes the variable: Windows has no empty variables.
  const std::wstring text = value ? win::wide(*value) : std::wstring();
  if (::_wputenv_s(win::wide(name).c_str(), text.c_str()) != 0)
    throw std::system_error(EINVAL, std::generic_category(), "cannot set " + name);
}

std::vector<std::string> program_arguments(int, char**) {
  int count = 0;
  wchar_t** wide_arguments = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (wide_arguments == nullptr) win::fail("cannot read the command line");
  std::vector<std::string> arguments;
  try {
    for (int i = 0; i < count; ++i) arguments.push_back(win::narrow(wide_arguments[i]));
  } catch (...) {
    ::LocalFree(wide_arguments);
    throw;
  }
  ::LocalFree(wide_arguments);
  return arguments;
}

}  // namespace dubloom::platform
