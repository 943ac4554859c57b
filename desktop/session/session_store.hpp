// The login token in the operating system's credential vault.
#pragma once

#include "api/api.hpp"
#include "platform/vault.hpp"

#include <memory>
#include <optional>
#include <string>

namespace dubloom::session {

using platform::Vault;
using platform::system_vault;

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
