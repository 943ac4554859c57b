// The operating system's credential vault: the Secret Service on Linux, Windows Credential
// Manager, the macOS Keychain.
#pragma once

#include <memory>
#include <optional>
#include <string>

namespace dubloom::platform {

// A credential vault: the platform's secret store, keyed by service and account.
class Vault {
 public:
  virtual ~Vault() = default;
  virtual std::string name() const = 0;  // "Secret Service", "Windows Credential Manager", …
  // The stored secret, or nothing when there is no entry. Throws on any failure.
  virtual std::optional<std::string> read(const std::string& service, const std::string& account) = 0;
  virtual void write(const std::string& service, const std::string& account, const std::string& secret) = 0;
  virtual void remove(const std::string& service, const std::string& account) = 0;
};

// The vault of this system, or nothing where none is supported.
std::unique_ptr<Vault> system_vault();

}  // namespace dubloom::platform
