// Windows Credential Manager under Wine: the login token's round trip, the layout other
// credential tools see, and refusals.
#include "platform/vault.hpp"

#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#include <wincred.h>

#include <gtest/gtest.h>

namespace {

const std::string SERVICE = "com.zq.DubLoom.login.test";

// What a standard credential tool reads under a target name.
std::optional<std::wstring> user_of(const std::wstring& target) {
  PCREDENTIALW credential = nullptr;
  if (!CredReadW(target.c_str(), CRED_TYPE_GENERIC, 0, &credential)) return std::nullopt;
  std::wstring user = credential->UserName ? credential->UserName : L"";
  CredFree(credential);
  return user;
}

TEST(CredentialManager, KeepsReplacesAndRemovesTokens) {
  auto vault = dubloom::platform::system_vault();
  ASSERT_TRUE(vault);
  EXPECT_EQ(vault->name(), "Windows Credential Manager");
  const std::string account = "https://api.example.test|https://auth.example.test";
  vault->remove(SERVICE, account);
  EXPECT_EQ(vault->read(SERVICE, account), std::nullopt);

  const std::string token = "令牌-token \"with\" quotes and 中文";
  vault->write(SERVICE, account, token);
  EXPECT_EQ(vault->read(SERVICE, account), token);
  EXPECT_EQ(user_of(L"com.zq.DubLoom.login.test"), std::wstring(account.begin(), account.end()));

  // A second account takes the plain name; the first moves to "<account>@<service>".
  const std::string other = "https://other.example.test|https://auth.example.test";
  vault->write(SERVICE, other, "second");
  EXPECT_EQ(vault->read(SERVICE, other), "second");
  EXPECT_EQ(vault->read(SERVICE, account), token);
  const std::string compound = account + "@" + SERVICE;
  EXPECT_TRUE(user_of(std::wstring(compound.begin(), compound.end())));

  vault->write(SERVICE, account, "replaced");
  EXPECT_EQ(vault->read(SERVICE, account), "replaced");
  vault->remove(SERVICE, account);
  EXPECT_EQ(vault->read(SERVICE, account), std::nullopt);
  EXPECT_EQ(vault->read(SERVICE, other), "second");  // the other account's entry stays
  vault->remove(SERVICE, other);
  EXPECT_EQ(vault->read(SERVICE, other), std::nullopt);
  vault->remove(SERVICE, other);  // removing what is gone is no failure
}

TEST(CredentialManager, RefusesTextThatIsNotUtf8) {
  auto vault = dubloom::platform::system_vault();
  EXPECT_THROW(vault->write(SERVICE, "account", std::string("\xff\xfe", 2)), std::exception);
  EXPECT_THROW(vault->read(SERVICE + "\xc3", "account"), std::exception);
  EXPECT_EQ(vault->read(SERVICE, "account"), std::nullopt);  // nothing half-written
}

}  // namespace
