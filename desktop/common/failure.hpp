// Short names for unexpected failures (anything but ClientError), so that a message can tell
// a missing reply field from a file system failure.
#pragma once

#include <exception>
#include <string>

namespace dubloom {

// "FileSystemError", "SystemError", "MissingField", "TypeError", "ParseError", "MemoryError",
// "ValueError", "IndexError", "RuntimeError" or "UnknownError".
std::string failure_kind(std::exception_ptr failure);

}  // namespace dubloom
