// Removing a task's files on Windows (under Wine): reparse points (links and junctions to the
// user's folders) are never entered nor deleted through, a workspace that is one is refused, a file another
// program holds open stops the removal until it is closed, and protected paths are compared
// without letter case.
#include "cleanup/cleanup.hpp"

#include "cleanup_support.hpp"
#include "platform/links.hpp"

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <gtest/gtest.h>

#include <cwctype>

using dubloom::cleanup_testing::CleanupTest;
using dubloom::cleanup_testing::code_of;
using dubloom::testing::read_file;
namespace fs = std::filesystem;
using dubloom::cleanup::remove_task_files;

namespace {

const fs::path LINKS = DUBLOOM_CLEANUP_LINKS;

fs::path upper(const fs::path& path) {
  std::wstring text = path.native();
  for (auto& c : text) c = static_cast<wchar_t>(std::towupper(c));
  return text;
}

}  // namespace

// Wine cannot remove a host's link to a folder (it refuses with "access denied", as it does
// for platform::clear_name); Windows removes the link itself. Either way nothing is deleted
// through it, and the only failure is that of a link.
TEST(WindowsCleanup, ReparsePointsInTheWorkspaceAreNeverEntered) {
  const auto ws = LINKS / "ws" / "task";
  ASSERT_TRUE(dubloom::platform::is_link(ws / "photos"));
  ASSERT_TRUE(dubloom::platform::is_link(ws / "deep" / "mine"));
  try {
    remove_task_files(ws);
    EXPECT_FALSE(fs::exists(ws));
  } catch (const fs::filesystem_error& e) {
    EXPECT_TRUE(e.path1().filename() == "photos" || e.path1().filename() == "mine") << e.what();
  }
  EXPECT_EQ(read_file(LINKS / "mine" / "photos" / "a.jpg"), "photo");
  EXPECT_EQ(read_file(LINKS / "mine" / "film.mp4"), "film");
}

TEST(WindowsCleanup, AWorkspaceThatIsAReparsePointIsRefusedUntouched) {
  std::string message;
  EXPECT_EQ(code_of([&] { remove_task_files(LINKS / "ws" / "linked"); }, &message), "LOCAL_CLEANUP_UNSAFE");
  EXPECT_EQ(message, "本地任务目录存在链接，已停止清理，请检查目录位置");
  EXPECT_EQ(read_file(LINKS / "elsewhere" / "silent.mp4"), "s");
}

// A file held open by another program (without sharing its deletion) stops the clean-up with a
// file-system failure; what was removed stays removed, and a later call finishes the job.
TEST_F(CleanupTest, AFileHeldOpenStopsTheRemovalUntilItIsClosed) {
  const auto held_path = ws_ / "separating-1" / "deep" / "chunk.f32";
  HANDLE held = CreateFileW(held_path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  EXPECT_THROW(remove_task_files(ws_), fs::filesystem_error);
  EXPECT_EQ(read_file(held_path), "c");
  CloseHandle(held);
  remove_task_files(ws_);
  EXPECT_FALSE(fs::exists(ws_));
  expect_user_files_untouched();
}

// Windows names ignore letter case: a protected path written in other letters is still the file.
TEST_F(CleanupTest, ProtectedPathsIgnoreLetterCase) {
  remove_task_files(ws_, {upper(ws_ / "separating-1" / "deep" / "chunk.f32")});
  EXPECT_EQ(read_file(ws_ / "separating-1" / "deep" / "chunk.f32"), "c");
  EXPECT_FALSE(fs::exists(ws_ / "silent.mp4"));
}
