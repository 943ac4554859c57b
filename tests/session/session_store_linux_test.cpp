// The login token in the real Secret Service (gnome-keyring on the test session's private
// D-Bus), as standard tools see it, and the failures when no vault can be reached.
#include "session/session_store.hpp"

#include "platform/process.hpp"
#include "session_store_support.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

using dubloom::ClientError;
using dubloom::session::SessionStore;
using namespace dubloom::session_testing;
namespace platform = dubloom::platform;

namespace {

platform::Completed secret_tool(std::vector<std::string> args) {
  args.insert(args.begin(), "/usr/bin/secret-tool");
  platform::ProcessSpec spec;
  spec.argv = std::move(args);
  return platform::run_captured(spec, std::chrono::seconds(20));
}

}  // namespace

namespace dubloom::session_testing {

const char* const SYSTEM_VAULT = "Secret Service";

bool system_vault_expected() {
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

std::optional<std::string> stored_secret(const SessionStore& store) {
  auto found = secret_tool({"lookup", "service", store.service(), "username", store.account()});
  if (found.status != 0) return std::nullopt;
  return found.out;
}

}  // namespace dubloom::session_testing

TEST(SessionStoreVault, EntriesAreSharedWithStandardTools) {
  if (!system_vault_expected()) return;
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
