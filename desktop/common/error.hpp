// The one failure type that reaches the user: a message in plain Chinese and a code.
#pragma once

#include <stdexcept>
#include <string>

namespace dubloom {

class ClientError : public std::runtime_error {
 public:
  explicit ClientError(std::string message, std::string code = "CLIENT_ERROR")
      : std::runtime_error(message), message_(std::move(message)), code_(std::move(code)) {}

  const std::string& message() const noexcept { return message_; }
  const std::string& code() const noexcept { return code_; }

 private:
  std::string message_;
  std::string code_;
};

}  // namespace dubloom
