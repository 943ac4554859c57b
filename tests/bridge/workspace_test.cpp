// The outside-the-workspace check on every system: the workspace root and everything below it
// are refused, a sibling whose name merely begins with the root's name is outside. Windows:
// letter case ignored, reparse points followed (workspace_win_test.cpp).
#include "bridge/workspace.hpp"

#include "common/error.hpp"
#include "support/testing.hpp"

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;
using dubloom::testing::ScopedEnv;
using dubloom::testing::TempDir;

const char* const INSIDE = "请选择 DubLoom_Media 任务缓存目录以外的位置，以免文件随任务清理";

}  // namespace

namespace dubloom::bridge_testing {

// Whether the check refuses the path (with its message).
bool refused(const fs::path& path) {
  try {
    dubloom::bridge::Workspace::check_outside(path);
    return false;
  } catch (const dubloom::ClientError& e) {
    EXPECT_EQ(e.message(), INSIDE);
    EXPECT_EQ(e.code(), "CLIENT_ERROR");
    return true;
  }
}

}  // namespace dubloom::bridge_testing

namespace {

using dubloom::bridge_testing::refused;

TEST(OutsideWorkspace, TheRootAndEverythingBelowItAreInside) {
  TempDir home;
  ScopedEnv home_env("HOME", home.path().string());
  ScopedEnv profile("USERPROFILE", home.path().string());  // the home directory on Windows
  const auto root = home.path() / "DubLoom_Media";
  fs::create_directories(root / "a" / "b");
  dubloom::testing::write_file(root / "a" / "b" / "c.mp4", "x");
  fs::create_directories(home.path() / "DubLoom_Media_backup");
  fs::create_directories(home.path() / "videos");
  const struct {
    fs::path path;
    bool inside;
  } cases[] = {
      {root, true},
      {root / "a" / "b" / "c.mp4", true},
      {root / "new.mp4", true},  // not there yet
      {home.path() / "videos" / ".." / "DubLoom_Media" / "a", true},
      {home.path() / "DubLoom_Media_backup" / "out.mp4", false},
      {home.path() / "videos" / "out.mp4", false},
      {home.path() / "DubLoom_Medi", false},
      {home.path(), false},
  };
  for (const auto& c : cases) EXPECT_EQ(refused(c.path), c.inside) << c.path;
}

}  // namespace
