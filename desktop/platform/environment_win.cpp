#include "platform/environment.hpp"

#include "platform/windows_support.hpp"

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

}  // namespace dubloom::platform
