// The model store's folder on Windows: LOCALAPPDATA, else the profile's AppData\Local.
#include "separation/model_store.hpp"

#include "support/testing.hpp"

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;
using dubloom::testing::ScopedEnv;

// Both lookups only compute a path, so the test needs no server and no model source.
TEST(WindowsModelStore, DirectoryFollowsLocalAppData) {
  dubloom::testing::TempDir dir;
  {
    // Scoped to this block, so the override has ended before the variable is removed for the
    // second case.
    ScopedEnv local("LOCALAPPDATA", dir.path().string());
    EXPECT_EQ(dubloom::separation::model_directory(), dir / "DubLoom" / "models" / "demucs" / "htdemucs");
  }
  ScopedEnv local("LOCALAPPDATA", std::nullopt);
  // With LOCALAPPDATA absent, the path must be built from this profile folder, which does not
  // exist.
  ScopedEnv profile("USERPROFILE", (dir / "someone").string());
  EXPECT_EQ(dubloom::separation::model_directory(),
            dir / "someone" / "AppData" / "Local" / "DubLoom" / "models" / "demucs" / "htdemucs");
  EXPECT_FALSE(fs::exists(dir / "someone"));  // nothing is created
}

}  // namespace
