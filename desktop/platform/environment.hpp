// Environment variables as UTF-8 text (the system's own form on Windows is UTF-16).
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace dubloom::platform {

// The variable's value; nothing when it is not set.
std::optional<std::string> environment(const std::string& name);

// Sets the variable for this process and the children it starts; nothing removes it.
void set_environment(const std::string& name, const std::optional<std::string>& value);

// The program's command-line arguments as UTF-8 text, the program's own name first. On Windows
// they are read from the wide command line, since main's narrow arguments went through the
// ANSI code page and lost every character outside it (a Chinese file name, for one).
std::vector<std::string> program_arguments(int argc, char** argv);

}  // namespace dubloom::platform
