// The login token in Windows Credential Manager (under Wine), as the system's own credential
// functions read it: a generic credential of the service for the account, the token as UTF-16.
#include "session/session_store.hpp"

#include "platform/windows_support.hpp"
#include "session_store_support.hpp"

#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#include <wincred.h>

#include <gtest/gtest.h>

using dubloom::session::SessionStore;
namespace win = dubloom::platform::win;

namespace dubloom::session_testing {

const char* const SYSTEM_VAULT = "Windows Credential Manager";

bool system_vault_expected() { return true; }

// Every generic credential whose user is the store's account and whose target names the
// service (under the service name itself, or "<account>@<service>").
std::optional<std::string> stored_secret(const SessionStore& store) {
  DWORD count = 0;
  PCREDENTIALW* credentials = nullptr;
  if (!CredEnumerateW(nullptr, 0, &count, &credentials)) return std::nullopt;
  std::optional<std::string> found;
  const std::wstring account = win::wide(store.account());
  const std::wstring service = win::wide(store.service());
  for (DWORD i = 0; i < count; ++i) {
    const CREDENTIALW& c = *credentials[i];
    if (c.Type != CRED_TYPE_GENERIC || !c.UserName || account != c.UserName) continue;
    const std::wstring target = c.TargetName;
    if (target != service && target != account + L"@" + service) continue;
    EXPECT_FALSE(found) << "two entries for one account";
    found = win::narrow(std::wstring_view(reinterpret_cast<const wchar_t*>(c.CredentialBlob),
                                          c.CredentialBlobSize / sizeof(wchar_t)));
  }
  CredFree(credentials);
  return found;
}

}  // namespace dubloom::session_testing

namespace {

using namespace dubloom::session_testing;

// An entry that a credential tool wrote for the account is the stored token, and one the tool
// removed is gone for the store.
TEST(SessionStoreWindows, EntriesAreSharedWithTheSystemsCredentialTools) {
  Isolated isolated;
  auto& store = isolated.store;
  store.save("first");
  const std::wstring target = win::wide(store.service());
  const std::wstring user = win::wide(store.account());
  std::wstring secret = L"written-elsewhere 令牌";
  CREDENTIALW credential{};
  credential.Type = CRED_TYPE_GENERIC;
  credential.TargetName = const_cast<LPWSTR>(target.c_str());
  credential.UserName = const_cast<LPWSTR>(user.c_str());
  credential.CredentialBlobSize = static_cast<DWORD>(secret.size() * sizeof(wchar_t));
  credential.CredentialBlob = reinterpret_cast<LPBYTE>(secret.data());
  credential.Persist = CRED_PERSIST_LOCAL_MACHINE;
  ASSERT_TRUE(CredWriteW(&credential, 0));
  EXPECT_EQ(store.load(), "written-elsewhere 令牌");
  ASSERT_TRUE(CredDeleteW(target.c_str(), CRED_TYPE_GENERIC, 0));
  EXPECT_EQ(store.load(), "");
  store.clear();  // nothing left to remove: no failure
}

}  // namespace
