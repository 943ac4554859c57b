// The login token in the real Secret Service (gnome-keyring on the test session's private
// D-Bus), as standard tools see it, and the failures when no vault can be reached.
#include "session/session_store.hpp"

#include "common/digest.hpp"
#include "common/identifier.hpp"
#include "platform/process.hpp"
#include "support/testing.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

using dubloom::ClientError;
using dubloom::api::API;
using dubloom::session::SessionStore;
using dubloom::testing::ScopedEnv;
namespace platform = dubloom::platform;

namespace {

const char* const READ_FAILED = "无法读取系统保存的登录状态，请允许访问系统凭证存储后重试";
const char* const SAVE_FAILED = "无法保存登录状态，请允许访问系统凭证存储后重试";
const char* const CLEAR_FAILED = "无法清除已保存的登录状态，请允许访问系统凭证存储后重试";

// A store for addresses of its own, so that tests never meet each other's entries.
struct Isolated {
  ScopedEnv api_url{"DUBLOOM_API_URL", "https://api-" + dubloom::fresh_identifier() + ".test"};
  ScopedEnv auth_url{"DUBLOOM_AUTH_URL", "https://user.test"};
  API client;
  SessionStore store{client};
};

bool secret_service_expected() {
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (bus && *bus) return true;
  const char* ci = std::getenv("CI");
  if (ci && std::string(ci) == "true") {
    ADD_FAILURE() << "no D-Bus session: run the tests under scripts/with-session.sh";
  } else {
    GTEST_MESSAGE_("no D-Bus session (run under scripts/with-session.sh)", ::testing::TestPartResult::kSkip);
  }
  return false;
}

platform::Completed secret_tool(std::vector<std::string> args) {
  args.insert(args.begin(), "/usr/bin/secret-tool");
  platform::ProcessSpec spec;
  spec.argv = std::move(args);
  return platform::run_captured(spec, std::chrono::seconds(20));
}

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

}  // namespace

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
  if (!secret_service_expected()) return;
  Isolated isolated;
  auto& store = isolated.store;
  EXPECT_EQ(store.backend(), "Secret Service");
  EXPECT_EQ(store.load(), "");
  store.clear();  // nothing stored: succeeds without deleting anything
  store.save("token-一");
  EXPECT_EQ(store.load(), "token-一");
  store.save("token-二");
  EXPECT_EQ(store.load(), "token-二");
  // A second store for the same addresses (as after a restart) reads the same entry.
  EXPECT_EQ(SessionStore(isolated.client).load(), "token-二");
  store.clear();
  EXPECT_EQ(store.load(), "");
  store.clear();

  // An empty stored text counts as an entry and is cleared too.
  store.save("");
  auto found = secret_tool({"lookup", "service", store.service(), "username", store.account()});
  EXPECT_EQ(found.status, 0);
  store.clear();
  found = secret_tool({"lookup", "service", store.service(), "username", store.account()});
  EXPECT_NE(found.status, 0);
}

TEST(SessionStoreVault, EntriesAreSharedWithStandardTools) {
  if (!secret_service_expected()) return;
  Isolated isolated;
  auto& store = isolated.store;
  store.save("visible-token");
  auto found = secret_tool({"lookup", "service", store.service(), "username", store.account()});
  ASSERT_EQ(found.status, 0) << found.err;
  EXPECT_EQ(found.out, "visible-token");

  // An entry written by another tool with the same attributes is the stored token.
  platform::ProcessSpec spec;
  spec.argv = {"/usr/bin/secret-tool", "store", "--label", "DubLoom", "service", store.service(), "username",
               store.account()};
  spec.pipe_stdin = true;
  spec.pipe_stdout = spec.pipe_stderr = false;
  auto writer = platform::start_process(spec);
  const std::string written = "written-elsewhere";
  writer->write_stdin(written.data(), written.size());
  writer->close_stdin();
  ASSERT_EQ(writer->wait(), 0);
  EXPECT_EQ(store.load(), written);

  // Removed with the tool, it is gone for the store.
  auto cleared = secret_tool({"clear", "service", store.service(), "username", store.account()});
  ASSERT_EQ(cleared.status, 0) << cleared.err;
  EXPECT_EQ(store.load(), "");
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

// libsecret keeps its D-Bus connection for the life of the process, so the unreachable case
// runs in a process of its own that never had one.
TEST(SessionStoreVault, UnreachableSecretServiceFailsWithEachOperationsMessage) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/dubloom-test-bus", 1);
        unsetenv("DISPLAY");
        Isolated isolated;
        auto& store = isolated.store;
        int wrong = 0;
        auto expect = [&](const std::function<void()>& operation, const std::string& message) {
          try {
            operation();
            std::fprintf(stderr, "succeeded instead of: %s\n", message.c_str());
            ++wrong;
          } catch (const ClientError& error) {
            if (error.message() != message || error.code() != "SESSION_STORE_ERROR") {
              std::fprintf(stderr, "got %s / %s\n", error.message().c_str(), error.code().c_str());
              ++wrong;
            }
          }
        };
        if (store.backend() != "Secret Service") ++wrong;
        expect([&] { store.load(); }, READ_FAILED);
        expect([&] { store.save("t"); }, SAVE_FAILED);
        expect([&] { store.clear(); }, CLEAR_FAILED);
        std::fflush(stderr);
        std::_Exit(wrong == 0 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}
