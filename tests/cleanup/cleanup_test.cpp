// Removing a task's files: links are removed and never followed, protected files stay with
// the folders above them, unsafe workspaces are refused, failures stop the removal.
#include "cleanup/cleanup.hpp"

#include "common/error.hpp"
#include "support/mount.hpp"
#include "support/testing.hpp"

#include <gtest/gtest.h>

using dubloom::ClientError;
using dubloom::testing::ScopedMount;
using dubloom::testing::TempDir;
using dubloom::testing::read_file;
using dubloom::testing::write_file;
namespace fs = std::filesystem;
using dubloom::cleanup::remove_task_files;

namespace {

// A workspace full of what a task leaves behind, and the user's own files outside it.
class CleanupTest : public ::testing::Test {
 protected:
  // Members are built in declaration order, so dir_ exists by the time ws_ is derived from it. The
  // three links cover the cases that removal must tell apart: one to a folder, one to a file in a
  // subfolder, and one whose target does not exist.
  CleanupTest() : ws_(dir_ / "DubLoom_Media" / "user" / "task") {
    fs::create_directories(ws_ / "separating-1" / "deep");
    write_file(ws_ / "silent.mp4", "s");
    write_file(ws_ / "source.wav", "w");
    write_file(ws_ / "separating-1" / "deep" / "chunk.f32", "c");
    fs::create_directories(dir_ / "mine" / "photos");
    write_file(dir_ / "mine" / "photos" / "a.jpg", "photo");
    write_file(dir_ / "mine" / "film.mp4", "film");
    fs::create_directory_symlink(dir_ / "mine" / "photos", ws_ / "photos");        // to a folder
    fs::create_symlink(dir_ / "mine" / "film.mp4", ws_ / "separating-1" / "film");  // to a file
    fs::create_symlink(dir_ / "nowhere", ws_ / "dangling");                        // to nothing
  }

  // Reads both files at their first location, so it suits only tests that leave film.mp4 where the
  // constructor put it.
  void expect_user_files_untouched() {
    EXPECT_EQ(read_file(dir_ / "mine" / "photos" / "a.jpg"), "photo");
    EXPECT_EQ(read_file(dir_ / "mine" / "film.mp4"), "film");
  }

  TempDir dir_;
  fs::path ws_;
};

// Returns the code of a ClientError, or an empty string when the action returns normally, so a
// comparison with a real code then fails. Other exception types pass through to the test
// framework.
std::string code_of(const std::function<void()>& action, std::string* message = nullptr) {
  try {
    action();
  } catch (const ClientError& e) {
    if (message) *message = e.message();
    return e.code();
  }
  return "";
}

}  // namespace

TEST_F(CleanupTest, RemovesEverythingAndNeverFollowsALink) {
  remove_task_files(ws_);
  // symlink_status looks at the path itself. A plain exists would follow a link, and report a
  // dangling one left at this place as gone.
  EXPECT_FALSE(fs::exists(fs::symlink_status(ws_)));
  EXPECT_TRUE(fs::is_directory(ws_.parent_path()));  // the user's folder stays
  expect_user_files_untouched();
  EXPECT_NO_THROW(remove_task_files(ws_));  // a missing workspace is clean
}

TEST_F(CleanupTest, ProtectedFilesStayWithTheFoldersAboveThem) {
  // The user moved a chosen source into the workspace, and chose a saved result through a link.
  fs::rename(dir_ / "mine" / "film.mp4", ws_ / "separating-1" / "deep" / "moved.mp4");
  write_file(ws_ / "saved.mp4", "saved");
  // alias leads back into the workspace, so the second protected path does not begin with ws_ as
  // text although it names saved.mp4 inside it. A comparison of unresolved paths would miss it.
  fs::create_directory_symlink(ws_, dir_ / "alias");
  const std::vector<fs::path> protect = {ws_ / "separating-1" / "deep" / "moved.mp4", dir_ / "alias" / "saved.mp4"};
  remove_task_files(ws_, protect);
  EXPECT_EQ(read_file(ws_ / "separating-1" / "deep" / "moved.mp4"), "film");
  EXPECT_EQ(read_file(ws_ / "saved.mp4"), "saved");
  std::vector<std::string> left;
  for (const auto& entry : fs::recursive_directory_iterator(ws_)) left.push_back(fs::relative(entry.path(), ws_).string());
  // Directory iteration has no specified order, so the names are sorted before they are compared.
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"saved.mp4", "separating-1", "separating-1/deep", "separating-1/deep/moved.mp4"}));
  // Only the photo is checked here, because film.mp4 was moved away above and
  // expect_user_files_untouched would look for it in its old place.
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

TEST_F(CleanupTest, UnsafeWorkspacesAreRefusedUntouched) {
  std::string message;
  const auto elsewhere = dir_ / "elsewhere";
  // The real contents move aside and a link takes their place, so the workspace path itself is now
  // the link.
  fs::rename(ws_, elsewhere);
  fs::create_directory_symlink(elsewhere, ws_);
  EXPECT_EQ(code_of([&] { remove_task_files(ws_); }, &message), "LOCAL_CLEANUP_UNSAFE");
  EXPECT_EQ(message, "本地任务目录存在链接，已停止清理，请检查目录位置");
  EXPECT_EQ(read_file(elsewhere / "silent.mp4"), "s");
  // This removes the link and not its target, which frees the path for the regular file of the
  // second case.
  fs::remove(ws_);
  write_file(ws_, "a file where the workspace belongs");
  EXPECT_EQ(code_of([&] { remove_task_files(ws_); }, &message), "LOCAL_CLEANUP_UNSAFE");
  EXPECT_EQ(message, "本地任务目录位置被文件占用，请检查目录");
  EXPECT_EQ(read_file(ws_), "a file where the workspace belongs");
}

TEST_F(CleanupTest, AFailureStopsAndALaterCallContinues) {
  ScopedMount held(ws_ / "held", 64 * 1024);
  if (!held.mounted()) GTEST_SKIP() << "no mounting here";
  write_file(ws_ / "held" / "open.bin", "x");
  // The file has to be written before the mount turns read-only. After that, deleting it fails
  // whatever its permissions are.
  ASSERT_TRUE(held.read_only());
  EXPECT_THROW(remove_task_files(ws_), fs::filesystem_error);
  EXPECT_TRUE(fs::exists(ws_ / "held" / "open.bin"));
  expect_user_files_untouched();
  // Detaching takes the mount out of the tree at once, even if it is still in use, so the second
  // call meets an ordinary folder.
  ASSERT_EQ(::umount2((ws_ / "held").c_str(), MNT_DETACH), 0);
  remove_task_files(ws_);
  EXPECT_FALSE(fs::exists(ws_));
}
