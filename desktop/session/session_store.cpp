/*
 * Keeps a login token in the vault it owns, under one fixed service and an account derived from
 * the client's two base URLs. Loading, saving and clearing address the same entry and turn any
 * std::exception, a missing vault included, into a ClientError that carries the store's code and
 * the cause.
 */
#include "session/session_store.hpp"

#include "common/digest.hpp"
#include "common/failure.hpp"

namespace dubloom::session {

namespace {

constexpr const char* STORE_ERROR = "SESSION_STORE_ERROR";

}  // namespace

// The line feed keeps the two URLs apart in the hash: "ab" with "c" and "a" with "bc" give
// different accounts. Changing this form would leave tokens already saved out of reach.
SessionStore::SessionStore(const api::API& client, std::unique_ptr<Vault> vault)
    : account_(sha256_hex(client.base() + "\n" + client.auth_base())), vault_(std::move(vault)) {}

std::string SessionStore::backend() const {
  if (!vault_) throw ClientError("当前系统暂不支持安全保存登录状态", STORE_ERROR);
  return vault_->name();
}

std::string SessionStore::load() {
  try {
    if (!vault_) throw std::runtime_error("no credential vault");
    return vault_->read(service_, account_).value_or("");
  } catch (const std::exception&) {
    throw ClientError("无法读取系统保存的登录状态，请允许访问系统凭证存储后重试", STORE_ERROR,
                      failure_cause(std::current_exception()));
  }
}

void SessionStore::save(const std::string& token) {
  try {
    if (!vault_) throw std::runtime_error("no credential vault");
    vault_->write(service_, account_, token);
  } catch (const std::exception&) {
    throw ClientError("无法保存登录状态，请允许访问系统凭证存储后重试", STORE_ERROR,
                      failure_cause(std::current_exception()));
  }
}

void SessionStore::clear() {
  try {
    if (!vault_) throw std::runtime_error("no credential vault");
    // Reading first lets clearing succeed when nothing is stored, without asking the vault to
    // remove a missing entry.
    if (vault_->read(service_, account_)) vault_->remove(service_, account_);
  } catch (const std::exception&) {
    throw ClientError("无法清除已保存的登录状态，请允许访问系统凭证存储后重试", STORE_ERROR,
                      failure_cause(std::current_exception()));
  }
}

}  // namespace dubloom::session
