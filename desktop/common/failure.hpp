// Short names for unexpected failures (anything but ClientError), so that a message can tell
// a missing reply field from a file system failure.
#pragma once

#include <exception>
#include <stdexcept>
#include <string>

namespace dubloom {

// A failure of a known kind that names itself ("FormatError", "CheckpointError", …), so that
// what refused the input shows without a look at the message.
class NamedError : public std::runtime_error {
 public:
  NamedError(std::string kind, const std::string& what) : std::runtime_error(what), kind_(std::move(kind)) {}
  const std::string& kind() const noexcept { return kind_; }

 private:
  std::string kind_;
};

// A NamedError's own kind, or "FileSystemError", "SystemError", "MissingField", "TypeError",
// "ParseError", "MemoryError", "ValueError" (also for input longer than its limit),
// "IndexError", "RuntimeError" or "UnknownError".
std::string failure_kind(std::exception_ptr failure);

// The failure as a ClientError's cause: "<kind>: <what>", and for a ClientError its own
// cause when it has one, else its code and message.
std::string failure_cause(std::exception_ptr failure);

}  // namespace dubloom
