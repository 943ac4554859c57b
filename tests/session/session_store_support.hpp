// What the session store tests of every system share: the failure messages, a store of its
// own for each test, and what each system's part of the tests provides.
#pragma once

#include "api/api.hpp"
#include "common/error.hpp"
#include "common/identifier.hpp"
#include "session/session_store.hpp"
#include "support/testing.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace dubloom::session_testing {

inline const char* const READ_FAILED = "无法读取系统保存的登录状态，请允许访问系统凭证存储后重试";
inline const char* const SAVE_FAILED = "无法保存登录状态，请允许访问系统凭证存储后重试";
inline const char* const CLEAR_FAILED = "无法清除已保存的登录状态，请允许访问系统凭证存储后重试";

// A store for addresses of its own, so that tests never meet each other's entries.
struct Isolated {
  testing::ScopedEnv api_url{"DUBLOOM_API_URL", "https://api-" + fresh_identifier() + ".test"};
  testing::ScopedEnv auth_url{"DUBLOOM_AUTH_URL", "https://user.test"};
  api::API client;
  session::SessionStore store{client};
};

template <typename F>
ClientError failure_of(F&& operation) {
  try {
    operation();
  } catch (const ClientError& error) {
    return error;
  }
  ADD_FAILURE() << "operation succeeded";
  return ClientError("");
}

// Each system's part of the tests defines these:
// the name of the system's vault;
extern const char* const SYSTEM_VAULT;
// whether the vault can be reached here (a test that needs it returns when not);
bool system_vault_expected();
// the secret of the store's entry as the system's own credential tools read it, if any.
std::optional<std::string> stored_secret(const session::SessionStore& store);

}  // namespace dubloom::session_testing
