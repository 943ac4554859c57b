// The login token store on every system: the vault account, the token kept, replaced, read
// back after a restart and removed in the system's own vault, and the failures without one.
// What the system's own tools see: session_store_linux_test.cpp, session_store_win_test.cpp.
#include "session/session_store.hpp"

#include "session_store_support.hpp"

#include <gtest/gtest.h>

using dubloom::ClientError;
using dubloom::api::API;
using dubloom::session::SessionStore;
using dubloom::testing::ScopedEnv;
using namespace dubloom::session_testing;

TEST(SessionStoreAccount, IsTheDigestOfBothAddresses) {
  ScopedEnv api_url("DUBLOOM_API_URL", "https://api.example.test//");
  ScopedEnv auth_url("DUBLOOM_AUTH_URL", "https://user.example.test/");
  API client;
  SessionStore store(client, nullptr);
  EXPECT_EQ(store.account(), "604354a1584c3031b65e25960b611acbc42e4d55e3289745ff5299afaff7f7d5");
  EXPECT_EQ(store.service(), "com.zq.DubLoom.login");

  // Another deployment on either side is another account.
  {
    ScopedEnv other("DUBLOOM_API_URL", "https://api2.example.test");
    EXPECT_NE(SessionStore(API(), nullptr).account(), store.account());
  }
  {
    ScopedEnv other("DUBLOOM_AUTH_URL", "https://user2.example.test");
    EXPECT_NE(SessionStore(API(), nullptr).account(), store.account());
  }
  // The line feed separates the two: moving text across it changes the account.
  ScopedEnv shifted_api("DUBLOOM_API_URL", "https://api.example.test\nhttps");
  ScopedEnv shifted_auth("DUBLOOM_AUTH_URL", "://user.example.test");
  EXPECT_NE(SessionStore(API(), nullptr).account(), store.account());
}

TEST(SessionStoreVault, KeepsReplacesAndClearsTheToken) {
  if (!system_vault_expected()) return;
  Isolated isolated;
  auto& store = isolated.store;
  EXPECT_EQ(store.backend(), SYSTEM_VAULT);
  EXPECT_EQ(store.load(), "");
  store.clear();  // nothing stored: succeeds without deleting anything
  store.save("token-一");
  EXPECT_EQ(store.load(), "token-一");
  EXPECT_EQ(stored_secret(store), "token-一");  // as the system's own tools see it
  store.save("token-二");
  EXPECT_EQ(store.load(), "token-二");
  // A second store for the same addresses (as after a restart) reads the same entry.
  EXPECT_EQ(SessionStore(isolated.client).load(), "token-二");
  store.clear();
  EXPECT_EQ(store.load(), "");
  EXPECT_EQ(stored_secret(store), std::nullopt);
  store.clear();

  // An empty stored text counts as an entry and is cleared too.
  store.save("");
  EXPECT_EQ(stored_secret(store), "");
  store.clear();
  EXPECT_EQ(stored_secret(store), std::nullopt);
}

TEST(SessionStoreVault, WithoutAVaultEachOperationFailsWithItsOwnMessage) {
  ScopedEnv api_url("DUBLOOM_API_URL", "https://api.example.test");
  API client;
  SessionStore store(client, nullptr);
  auto unsupported = failure_of([&] { store.backend(); });
  EXPECT_EQ(unsupported.message(), "当前系统暂不支持安全保存登录状态");
  EXPECT_EQ(unsupported.code(), "SESSION_STORE_ERROR");
  const struct {
    std::function<void()> operation;
    const char* message;
  } cases[] = {
      {[&] { store.load(); }, READ_FAILED},
      {[&] { store.save("t"); }, SAVE_FAILED},
      {[&] { store.clear(); }, CLEAR_FAILED},
  };
  for (const auto& c : cases) {
    auto error = failure_of(c.operation);
    EXPECT_EQ(error.message(), c.message);
    EXPECT_EQ(error.code(), "SESSION_STORE_ERROR");
  }
}
