// Removing a task's files on Linux: symbolic links are removed and never followed, a protected
// file chosen through a link is recognised, a workspace that is a link is refused, and a
// failure (a read-only mount) stops the removal.
#include "cleanup/cleanup.hpp"

#include "cleanup_support.hpp"
#include "support/mount.hpp"

#include <gtest/gtest.h>

using dubloom::cleanup_testing::CleanupTest;
using dubloom::cleanup_testing::code_of;
using dubloom::testing::ScopedMount;
using dubloom::testing::read_file;
using dubloom::testing::write_file;
namespace fs = std::filesystem;
using dubloom::cleanup::remove_task_files;

namespace {

// The workspace also holds links to the user's folder, to a file of the user's and to nothing.
class CleanupLinks : public CleanupTest {
 protected:
  CleanupLinks() {
    fs::create_directory_symlink(dir_ / "mine" / "photos", ws_ / "photos");        // to a folder
    fs::create_symlink(dir_ / "mine" / "film.mp4", ws_ / "separating-1" / "film");  // to a file
    fs::create_symlink(dir_ / "nowhere", ws_ / "dangling");                        // to nothing
  }
};

}  // namespace

TEST_F(CleanupLinks, RemovesEverythingAndNeverFollowsALink) {
  remove_task_files(ws_);
  EXPECT_FALSE(fs::exists(fs::symlink_status(ws_)));
  EXPECT_TRUE(fs::is_directory(ws_.parent_path()));
  expect_user_files_untouched();
}

TEST_F(CleanupLinks, AProtectedFileChosenThroughALinkIsRecognised) {
  write_file(ws_ / "saved.mp4", "saved");
  fs::create_directory_symlink(ws_, dir_ / "alias");
  remove_task_files(ws_, {dir_ / "alias" / "saved.mp4"});
  EXPECT_EQ(read_file(ws_ / "saved.mp4"), "saved");
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(ws_)) left.push_back(entry.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"saved.mp4"});
  expect_user_files_untouched();
}

TEST_F(CleanupLinks, AWorkspaceThatIsALinkIsRefusedUntouched) {
  std::string message;
  const auto elsewhere = dir_ / "elsewhere";
  fs::rename(ws_, elsewhere);
  fs::create_directory_symlink(elsewhere, ws_);
  EXPECT_EQ(code_of([&] { remove_task_files(ws_); }, &message), "LOCAL_CLEANUP_UNSAFE");
  EXPECT_EQ(message, "本地任务目录存在链接，已停止清理，请检查目录位置");
  EXPECT_EQ(read_file(elsewhere / "silent.mp4"), "s");
}

TEST_F(CleanupLinks, AFailureStopsAndALaterCallContinues) {
  ScopedMount held(ws_ / "held", 64 * 1024);
  if (!held.mounted()) GTEST_SKIP() << "no mounting here";
  write_file(ws_ / "held" / "open.bin", "x");
  ASSERT_TRUE(held.read_only());
  EXPECT_THROW(remove_task_files(ws_), fs::filesystem_error);
  EXPECT_TRUE(fs::exists(ws_ / "held" / "open.bin"));
  expect_user_files_untouched();
  ASSERT_EQ(::umount2((ws_ / "held").c_str(), MNT_DETACH), 0);
  remove_task_files(ws_);
  EXPECT_FALSE(fs::exists(ws_));
}
