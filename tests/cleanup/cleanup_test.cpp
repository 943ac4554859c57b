// Removing a task's files on every system: everything goes but the protected files and the
// folders above them, a missing workspace is clean, a file in the workspace's place is refused.
// Links: cleanup_linux_test.cpp and cleanup_win_test.cpp.
#include "cleanup/cleanup.hpp"

#include "cleanup_support.hpp"

#include <gtest/gtest.h>

using dubloom::cleanup_testing::CleanupTest;
using dubloom::cleanup_testing::code_of;
using dubloom::testing::read_file;
using dubloom::testing::write_file;
namespace fs = std::filesystem;
using dubloom::cleanup::remove_task_files;

TEST_F(CleanupTest, RemovesEverythingButTheUsersFolder) {
  remove_task_files(ws_);
  EXPECT_FALSE(fs::exists(fs::symlink_status(ws_)));
  EXPECT_TRUE(fs::is_directory(ws_.parent_path()));  // the user's folder stays
  expect_user_files_untouched();
  EXPECT_NO_THROW(remove_task_files(ws_));  // a missing workspace is clean
}

TEST_F(CleanupTest, ProtectedFilesStayWithTheFoldersAboveThem) {
  // The user moved a chosen source into the workspace, and saved a result there.
  fs::rename(dir_ / "mine" / "film.mp4", ws_ / "separating-1" / "deep" / "moved.mp4");
  write_file(ws_ / "saved.mp4", "saved");
  const std::vector<fs::path> protect = {ws_ / "separating-1" / "deep" / "moved.mp4",
                                         ws_ / "separating-1" / ".." / "saved.mp4"};
  remove_task_files(ws_, protect);
  EXPECT_EQ(read_file(ws_ / "separating-1" / "deep" / "moved.mp4"), "film");
  EXPECT_EQ(read_file(ws_ / "saved.mp4"), "saved");
  std::vector<fs::path> left;
  for (const auto& entry : fs::recursive_directory_iterator(ws_)) left.push_back(fs::relative(entry.path(), ws_));
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<fs::path>{"saved.mp4", "separating-1", fs::path("separating-1") / "deep",
                                         fs::path("separating-1") / "deep" / "moved.mp4"}));
  EXPECT_EQ(read_file(dir_ / "mine" / "photos" / "a.jpg"), "photo");
}

TEST_F(CleanupTest, RelativeProtectedPathsAreMadeAbsolute) {
  const auto cwd = fs::current_path();
  fs::current_path(ws_);
  // The bare name resolves against the working directory, which is the workspace for this call.
  // That directory belongs to the whole process, so it is put back before the checks.
  remove_task_files(ws_, {"silent.mp4"});
  fs::current_path(cwd);
  EXPECT_EQ(read_file(ws_ / "silent.mp4"), "s");
  EXPECT_FALSE(fs::exists(ws_ / "source.wav"));
}

TEST_F(CleanupTest, AFileWhereTheWorkspaceBelongsIsRefusedUntouched) {
  std::string message;
  fs::remove_all(ws_);
  write_file(ws_, "a file where the workspace belongs");
  EXPECT_EQ(code_of([&] { remove_task_files(ws_); }, &message), "LOCAL_CLEANUP_UNSAFE");
  EXPECT_EQ(message, "本地任务目录位置被文件占用，请检查目录");
  EXPECT_EQ(read_file(ws_), "a file where the workspace belongs");
}
