// The outside-the-workspace check on Windows (under Wine): letter case is ignored, and a path
// through a reparse point into the workspace (made by the host: make_links.cmake) is inside.
#include "bridge/workspace.hpp"

#include "platform/links.hpp"
#include "support/testing.hpp"

#include <gtest/gtest.h>

namespace dubloom::bridge_testing {
bool refused(const std::filesystem::path& path);
}

namespace {

namespace fs = std::filesystem;
using dubloom::bridge_testing::refused;
using dubloom::testing::ScopedEnv;

const fs::path HOME = fs::path(DUBLOOM_WORKSPACE_LINKS);

TEST(OutsideWorkspaceOnWindows, LetterCaseIsIgnored) {
  ScopedEnv profile("USERPROFILE", HOME.string());
  const struct {
    fs::path path;
    bool inside;
  } cases[] = {
      {HOME / "dubloom_media" / "a" / "b" / "c.mp4", true},
      {HOME / "DUBLOOM_MEDIA", true},
      {HOME / "DubLoom_MEDIA" / "new.mp4", true},
      {HOME / "dubloom_media_backup" / "out.mp4", false},
  };
  for (const auto& c : cases) EXPECT_EQ(refused(c.path), c.inside) << c.path;
}

TEST(OutsideWorkspaceOnWindows, AReparsePointIntoTheWorkspaceIsFollowed) {
  ScopedEnv profile("USERPROFILE", HOME.string());
  ASSERT_TRUE(dubloom::platform::is_link(HOME / "videos" / "shortcut"));
  EXPECT_TRUE(refused(HOME / "videos" / "shortcut" / "b" / "c.mp4"));
  EXPECT_TRUE(refused(HOME / "videos" / "shortcut" / "new.mp4"));
  EXPECT_FALSE(refused(HOME / "videos" / "out.mp4"));
}

}  // namespace
