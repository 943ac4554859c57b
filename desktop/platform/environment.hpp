// Environment variables as UTF-8 text (the system's own form on Windows is UTF-16).
#pragma once

#include <optional>
#include <string>

namespace dubloom::platform {

// The variable's value; nothing when it is not set.
std::optional<std::string> environment(const std::string& name);

// Sets the variable for this process and the children it starts; nothing removes it.
void set_environment(const std::string& name, const std::optional<std::string>& value);

}  // namespace dubloom::platform
