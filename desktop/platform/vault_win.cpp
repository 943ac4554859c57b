// Windows Credential Manager: generic credentials, laid out as other tools on Windows lay
// them out (the entry of the most recently saved account under the service name itself,
// entries of other accounts under "<account>@<service>"; the secret as UTF-16 text), so that
// standard credential tools see and can remove the entry.
#include "platform/vault.hpp"
#include "platform/windows_support.hpp"

#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#include <wincred.h>

#include <cwchar>
#include <stdexcept>

namespace dubloom::platform {

namespace {

using win::narrow;
using win::wide;

struct Entry {
  std::string user;
  std::string secret;
};

std::optional<Entry> read_target(const std::wstring& target) {
  PCREDENTIALW credential = nullptr;
  if (!CredReadW(target.c_str(), CRED_TYPE_GENERIC, 0, &credential)) {
    if (GetLastError() == ERROR_NOT_FOUND) return std::nullopt;
    throw std::runtime_error("CredRead failed");
  }
  Entry entry;
  if (credential->UserName) entry.user = narrow(credential->UserName);
  entry.secret = narrow(std::wstring_view(reinterpret_cast<const wchar_t*>(credential->CredentialBlob),
                                          credential->CredentialBlobSize / sizeof(wchar_t)));
  SecureZeroMemory(credential->CredentialBlob, credential->CredentialBlobSize);
  CredFree(credential);
  return entry;
}

// The credential only points into the two wide strings, so both must live until CredWriteW
// returns.
void write_target(const std::wstring& target, const std::string& user, const std::string& secret) {
  std::wstring wide_user = wide(user);
  std::wstring wide_secret = wide(secret);
  CREDENTIALW credential{};
  credential.Type = CRED_TYPE_GENERIC;
  credential.TargetName = const_cast<LPWSTR>(target.c_str());
  credential.UserName = wide_user.data();
  // In bytes and without a terminator: "abc" gives 6.
  credential.CredentialBlobSize = static_cast<DWORD>(wide_secret.size() * sizeof(wchar_t));
  credential.CredentialBlob = reinterpret_cast<LPBYTE>(wide_secret.data());
  credential.Persist = CRED_PERSIST_ENTERPRISE;
  BOOL written = CredWriteW(&credential, 0);
  // Wiped before the result is checked, so the buffer is cleared on failure too.
  SecureZeroMemory(wide_secret.data(), wide_secret.size() * sizeof(wchar_t));
  if (!written) throw std::runtime_error("CredWrite failed");
}

void delete_target(const std::wstring& target) {
  // An entry that is already gone counts as deleted.
  if (!CredDeleteW(target.c_str(), CRED_TYPE_GENERIC, 0) && GetLastError() != ERROR_NOT_FOUND) {
    throw std::runtime_error("CredDelete failed");
  }
}

std::wstring compound(const std::string& account, const std::string& service) { return wide(account + "@" + service); }

class CredentialManagerVault final : public Vault {
 public:
  std::string name() const override { return "Windows Credential Manager"; }

  std::optional<std::string> read(const std::string& service, const std::string& account) override {
    auto entry = read_target(wide(service));
    // The plain name belongs to the account saved last. If bob was saved after alice, reading
    // alice for "svc" finds bob there and goes on to "alice@svc".
    if (!entry || entry->user != account) entry = read_target(compound(account, service));
    if (!entry) return std::nullopt;
    return entry->secret;
  }

  void write(const std::string& service, const std::string& account, const std::string& secret) override {
    // The entry under the plain service name moves to its compound name first.
    if (auto existing = read_target(wide(service))) {
      // Without this copy the next write would destroy the previous account's secret. Saving alice
      // again also leaves her older secret under the compound name, which read() passes over
      // because it tries the plain name first.
      write_target(compound(existing->user, service), existing->user, existing->secret);
    }
    write_target(wide(service), account, secret);
  }

  void remove(const std::string& service, const std::string& account) override {
    for (const auto& target : {wide(service), compound(account, service)}) {
      // One account can sit under both names, so both are tried. The user is compared first
      // because the plain name may hold another account's entry, which has to stay.
      auto entry = read_target(target);
      if (entry && entry->user == account) delete_target(target);
    }
  }
};

}  // namespace

std::unique_ptr<Vault> system_vault() { return std::make_unique<CredentialManagerVault>(); }

}  // namespace dubloom::platform
