// The login token in the operating system's credential vault.
#pragma once

#include "api/api.hpp"

#include <memory>
#include <optional>
#include <string>

namespace dubloom::session {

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

class SessionStore {
 public:
  static constexpr const char* SERVICE = "com.zq.DubLoom.login";

  // Computes the account from the client's base URLs; touches no vault.
  explicit SessionStore(const api::API& client, std::unique_ptr<Vault> vault = system_vault());

  const std::string& account() const { return account_; }
  const std::string& service() const { return service_; }

  std::string backend() const;  // the vault's name; ClientError on an unsupported system
  std::string load();           // "" when nothing is stored
  void save(const std::string& token);
  void clear();

 private:
  std::string account_;
  std::string service_ = SERVICE;
  std::unique_ptr<Vault> vault_;
};

}  // namespace dubloom::session
