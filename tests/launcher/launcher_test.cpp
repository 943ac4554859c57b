// The launcher's decisions: the mode chosen by the command line, the window title and the
// start-up hook.
#include "launcher.hpp"

#include "api/api.hpp"
#include "support/testing.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

using dubloom::launcher::Mode;
using dubloom::testing::ScopedEnv;

// A check mode needs its flag first and an exact operand count: one for the desktop check, two for
// the separation check. Any other shape falls back to normal mode, where "--debug" counts at any
// position. So {"--check-desktop", "r.json", "--debug"} has one argument too many and gives normal
// mode with debug on.
TEST(ChooseMode, OnlyTheExactCheckCommandLinesLeaveTheNormalMode) {
  const struct {
    std::vector<std::string> args;
    Mode mode;
    bool debug;
  } cases[] = {
      {{}, Mode::normal, false},
      {{"--debug"}, Mode::normal, true},
      {{"x", "--debug", "y"}, Mode::normal, true},
      {{"--check-desktop"}, Mode::normal, false},
      {{"--check-desktop", "r.json"}, Mode::desktop_check, false},
      {{"--check-desktop", "r.json", "--debug"}, Mode::normal, true},
      {{"--debug", "--check-desktop"}, Mode::normal, true},
      {{"r.json", "--check-desktop"}, Mode::normal, false},
      {{"--check-desktop", "--debug"}, Mode::desktop_check, false},  // "--debug" is the report path
      {{"--check-local-separation", "a.mp4", "out"}, Mode::separation_check, false},
      {{"--check-local-separation", "a.mp4"}, Mode::normal, false},
      {{"--check-local-separation", "a.mp4", "out", "more"}, Mode::normal, false},
      {{"--check-local-separation", "a.mp4", "out", "--debug"}, Mode::normal, true},
      {{"--check-local-separation"}, Mode::normal, false},
      {{"--check-desktop", "a", "b"}, Mode::normal, false},
  };
  for (const auto& c : cases) {
    std::string line;
    // The joined arguments label a failure, since every row shares the same two expectations.
    for (const auto& arg : c.args) line += arg + " ";
    const auto launch = dubloom::launcher::choose_mode(c.args);
    EXPECT_EQ(launch.mode, c.mode) << line;
    EXPECT_EQ(launch.debug, c.debug) << line;
  }
  // The operands are taken by position: the first is the source, the second the directory.
  const auto separation = dubloom::launcher::choose_mode({"--check-local-separation", "a.mp4", "out"});
  EXPECT_EQ(separation.source, "a.mp4");
  EXPECT_EQ(separation.directory, "out");
  EXPECT_EQ(dubloom::launcher::choose_mode({"--check-desktop", "r.json"}).report, "r.json");
}

TEST(WindowTitle, ComesFromTheEnvironmentWithDubLoomWhenUnset) {
  {
    ScopedEnv unset("DUBLOOM_WINDOW_TITLE", std::nullopt);
    EXPECT_EQ(dubloom::launcher::window_title(), "DubLoom");
  }
  {
    // Set but empty is not the same as unset: the default must not replace it.
    ScopedEnv empty("DUBLOOM_WINDOW_TITLE", "");
    EXPECT_EQ(dubloom::launcher::window_title(), "");
  }
  {
    ScopedEnv set("DUBLOOM_WINDOW_TITLE", "译制 Beta");
    EXPECT_EQ(dubloom::launcher::window_title(), "译制 Beta");
  }
}

TEST(RuntimeApiDestination, FillsInTheBuiltInAddressOnlyWhenUnset) {
  {
    // The hook returns nothing that is checked here; its effect is read back from the process
    // environment.
    ScopedEnv unset("DUBLOOM_API_URL", std::nullopt);
    dubloom::launcher::runtime_api_destination();
    // A later change to the environment can invalidate this pointer, so it is used before the
    // scope ends.
    const char* value = std::getenv("DUBLOOM_API_URL");
    ASSERT_NE(value, nullptr);
    EXPECT_STREQ(value, dubloom::api::DEFAULT_API_URL);
  }
  // Any value already present must survive the hook, the empty string included, so a test for
  // emptiness instead of absence would fail on the first pass.
  for (const char* kept : {"", "http://127.0.0.1:9/api"}) {
    ScopedEnv set("DUBLOOM_API_URL", kept);
    dubloom::launcher::runtime_api_destination();
    EXPECT_STREQ(std::getenv("DUBLOOM_API_URL"), kept);
  }
}

}  // namespace
