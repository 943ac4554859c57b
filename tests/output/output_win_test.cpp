// Save-as on Windows (under Wine): the copy is hidden and held until it is complete, a save
// killed at any stage leaves nothing broken, names are compared without letter case, reparse
// points are neither results nor overwritten, long names with Chinese characters work.
#include "output/output.hpp"

#include "common/digest.hpp"
#include "output_support.hpp"
#include "platform/files.hpp"
#include "platform/links.hpp"
#include "platform/process.hpp"
#include "support/testing.hpp"

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;
namespace output = dubloom::output;
using namespace dubloom::output_testing;
using dubloom::testing::TempDir;
using dubloom::testing::read_file;
using dubloom::testing::write_file;

const char* const SAME_FILE = "请选择本地任务目录以外的保存位置";
const char* const HIDDEN_PREFIX = ".dubloom-saving-";

std::string narrow(const fs::path& path) {
  const auto bytes = path.u8string();
  return std::string(bytes.begin(), bytes.end());
}

DWORD attributes_of(const fs::path& path) { return GetFileAttributesW(path.c_str()); }

// While the copy is written, the folder shows only a hidden temporary that no one else can
// delete; the chosen name appears when the copy is verified.
TEST(WindowsSave, TheCopyIsHiddenAndHeldUntilItIsComplete) {
  TempDir dir;
  const auto bytes = video_bytes();
  write_file(dir / "run.mp4", bytes);
  fs::create_directory(dir / "out");
  const auto destination = dir / "out" / "saved.mp4";
  int looked = 0;
  output::move_result(dir / "run.mp4", destination, [&](output::SaveStage stage) {
    if (stage == output::SaveStage::published) return;
    ++looked;
    EXPECT_FALSE(fs::exists(destination));
    const auto names = names_in(dir / "out");
    ASSERT_EQ(names.size(), 1u);
    ASSERT_EQ(names[0].rfind(HIDDEN_PREFIX, 0), 0u) << names[0];
    const auto temporary = dir / "out" / names[0];
    EXPECT_NE(attributes_of(temporary) & FILE_ATTRIBUTE_HIDDEN, 0u);
    EXPECT_FALSE(DeleteFileW(temporary.c_str()));  // another save's clean-up cannot take it
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  });
  EXPECT_GE(looked, 4);
  EXPECT_EQ(names_in(dir / "out"), std::vector<std::string>{"saved.mp4"});
  EXPECT_EQ(attributes_of(destination) & FILE_ATTRIBUTE_HIDDEN, 0u);  // the result is not hidden
  EXPECT_EQ(dubloom::sha256_file(destination), dubloom::sha256_hex(bytes));
  EXPECT_FALSE(fs::exists(dir / "run.mp4"));
}

// A save ended outright at any stage leaves the source in place and, under the chosen name,
// nothing or the whole verified copy; the next save under that name works and removes what
// the dead one left.
TEST(WindowsSave, ASaveKilledAtAnyStageLeavesNoBrokenFile) {
  const auto bytes = video_bytes();
  const struct {
    output::SaveStage stage;
    bool saved;
  } cases[] = {{output::SaveStage::created, false}, {output::SaveStage::copying, false},
               {output::SaveStage::synced, false},  {output::SaveStage::verified, false},
               {output::SaveStage::published, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.stage));
    TempDir dir;
    write_file(dir / "run.mp4", bytes);
    fs::create_directory(dir / "out");
    const auto destination = dir / "out" / "saved.mp4";
    dubloom::platform::ProcessSpec spec;
    spec.argv = {DUBLOOM_SAVE_CHILD, narrow(dir / "run.mp4"), narrow(destination),
                 std::to_string(static_cast<int>(c.stage))};
    const auto done = dubloom::platform::run_captured(spec, std::chrono::seconds(60));
    ASSERT_EQ(done.status, 9) << done.err;  // ended at the stage, not by itself

    expect_after_killed_save(dir.path(), bytes, c.saved);
  }
}

// Abandoned copies go; one that a running save still holds open stays, and so do the user's.
TEST(WindowsSave, TheNextSaveRemovesAbandonedCopiesOnly) {
  TempDir dir;
  write_file(dir / "run.mp4", "result");
  fs::create_directory(dir / "out");
  const auto abandoned = dir / "out" / ".dubloom-saving-0123456789abcdef";
  const auto running = dir / "out" / ".dubloom-saving-fedcba9876543210";
  write_file(abandoned, "half a video");
  write_file(running, "another save's copy");
  write_file(dir / "out" / ".other", "the user's");
  HANDLE held = CreateFileW(running.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  output::move_result(dir / "run.mp4", dir / "out" / "saved.mp4");
  CloseHandle(held);
  EXPECT_EQ(names_in(dir / "out"), (std::vector<std::string>{".dubloom-saving-fedcba9876543210", ".other", "saved.mp4"}));
}

// Windows names ignore letter case: a file that differs only in case is the same file.
TEST(WindowsSave, NamesThatDifferOnlyInLetterCase) {
  TempDir dir;
  write_file(dir / "run.mp4", "result");
  write_file(dir / "Taken.MP4", "the user's own file");
  const struct {
    fs::path destination;
    const char* message;
  } cases[] = {{dir / "taken.mp4", EXISTS}, {dir / "RUN.MP4", SAME_FILE}};
  for (const auto& c : cases) {
    EXPECT_EQ(message_of([&] { output::move_result(dir / "run.mp4", c.destination); }), c.message) << c.destination;
    EXPECT_EQ(read_file(dir / "run.mp4"), "result");
    EXPECT_EQ(read_file(dir / "Taken.MP4"), "the user's own file");
  }
}

// A reparse point (here a link to a folder of the user's) is no result, and its name is taken.
TEST(WindowsSave, ReparsePointsAreRefusedAndKept) {
  const fs::path links = DUBLOOM_OUTPUT_LINKS;
  const auto link = links / "link.mp4";
  ASSERT_TRUE(dubloom::platform::is_link(link));
  TempDir dir;
  write_file(dir / "run.mp4", "result");
  EXPECT_EQ(message_of([&] { output::move_result(link, dir / "new.mp4"); }), MISSING);
  EXPECT_FALSE(fs::exists(dir / "new.mp4"));
  EXPECT_EQ(message_of([&] { output::move_result(dir / "run.mp4", link); }), EXISTS);
  EXPECT_EQ(read_file(dir / "run.mp4"), "result");
  EXPECT_TRUE(dubloom::platform::is_link(link));
  EXPECT_EQ(read_file(links / fs::path(u8"用户 文件夹") / "kept.txt"), "kept");
  EXPECT_EQ(names_in(links / fs::path(u8"用户 文件夹")), std::vector<std::string>{"kept.txt"});
}

// Folders with Chinese names and spaces, one of them more than 260 characters long, each
// beside a file of the user's with a Chinese name.
TEST(WindowsSave, ChineseAndLongNames) {
  TempDir dir;
  fs::path long_folder = dir.path();
  while (long_folder.native().size() < 300) long_folder /= fs::path(u8"很长的 文件夹 名字");
  for (const auto& folder : {dir.path() / fs::path(u8"我的 视频"), long_folder}) {
    SCOPED_TRACE(folder.native().size());
    fs::create_directories(folder);
    const auto bytes = video_bytes();
    const auto source = dir.path() / fs::path(u8"成片 1.mp4");
    write_file(source, bytes);
    dubloom::platform::write_new_file(folder / fs::path(u8"已有 视频.mp4"), "the user's");
    const auto destination = folder / fs::path(u8"采访_译制.mp4");
    EXPECT_EQ(output::move_result(source, destination), destination);
    EXPECT_EQ(dubloom::sha256_file(destination), dubloom::sha256_hex(bytes));
    EXPECT_FALSE(fs::exists(source));
    EXPECT_EQ(dubloom::platform::read_small_file(folder / fs::path(u8"已有 视频.mp4"), 100), "the user's");
  }
}

}  // namespace
