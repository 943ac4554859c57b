// The Secret Service (GNOME Keyring, KWallet, KeePassXC …) over D-Bus, through libsecret.
//
// Entries use the generic schema with the attributes "service" and "username", the layout
// other tools use on Linux, so `secret-tool lookup service <service> username <account>`
// finds the entry and can remove it. Entries are stored into the default collection.
#include "platform/vault.hpp"

#include <libsecret/secret.h>

#include <stdexcept>

namespace dubloom::platform {

namespace {

const SecretSchema* generic_schema() {
  // DONT_MATCH_NAME: find entries by their attributes alone, also ones that other tools wrote
  // without a schema name.
  static const SecretSchema schema = {
      "org.freedesktop.Secret.Generic",
      SECRET_SCHEMA_DONT_MATCH_NAME,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"username", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &schema;
}

[[noreturn]] void fail(const char* operation, GError* error) {
  std::string text = std::string("Secret Service ") + operation + " failed";
  if (error) {
    text += std::string(": ") + error->message;
    g_error_free(error);
  }
  throw std::runtime_error(text);
}

class SecretServiceVault final : public Vault {
 public:
  std::string name() const override { return "Secret Service"; }

  std::optional<std::string> read(const std::string& service, const std::string& account) override {
    GError* error = nullptr;
    gchar* secret = secret_password_lookup_sync(generic_schema(), nullptr, &error, "service", service.c_str(),
                                                "username", account.c_str(), nullptr);
    if (error) {
      if (secret) secret_password_free(secret);
      fail("lookup", error);
    }
    if (!secret) return std::nullopt;
    std::string value(secret);
    secret_password_free(secret);  // wipes the copy libsecret held
    return value;
  }

  void write(const std::string& service, const std::string& account, const std::string& secret) override {
    GError* error = nullptr;
    const std::string label = "Password for '" + account + "' on '" + service + "'";
    gboolean stored = secret_password_store_sync(generic_schema(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                                 secret.c_str(), nullptr, &error, "service", service.c_str(),
                                                 "username", account.c_str(), nullptr);
    if (error || !stored) fail("store", error);
  }

  void remove(const std::string& service, const std::string& account) override {
    GError* error = nullptr;
    secret_password_clear_sync(generic_schema(), nullptr, &error, "service", service.c_str(), "username",
                               account.c_str(), nullptr);
    if (error) fail("clear", error);
  }
};

}  // namespace

std::unique_ptr<Vault> system_vault() { return std::make_unique<SecretServiceVault>(); }

}  // namespace dubloom::platform
