// The one failure type that reaches the user: a message in plain Chinese, a code, and the
// cause below it when the message does not say it all (for the diagnostic log, never shown).
#pragma once

#include <stdexcept>
#include <string>

namespace dubloom {

class ClientError : public std::runtime_error {
 public:
  explicit ClientError(std::string message, std::string code = "CLIENT_ERROR", std::string cause = "")
      : std::runtime_error(message), message_(std::move(message)), code_(std::move(code)), cause_(std::move(cause)) {}

  const std::string& message() const noexcept { return message_; }
  const std::string& code() const noexcept { return code_; }
  // What failed underneath ("<kind>: <reason>"), or empty.
  const std::string& cause() const noexcept { return cause_; }

 private:
  std::string message_;
  std::string code_;
  std::string cause_;
};

}  // namespace dubloom
