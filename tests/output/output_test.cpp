// The suggested name, the ".mp4" rule and the verified move, on every system (the save-as
// of each system's own files: output_linux_test.cpp, output_win_test.cpp).
#include "output/output.hpp"

#include "common/digest.hpp"
#include "common/error.hpp"
#include "output_support.hpp"
#include "platform/paths.hpp"
#include "support/testing.hpp"

#include <gtest/gtest.h>

using dubloom::testing::TempDir;
using dubloom::testing::read_file;
using dubloom::testing::write_file;
namespace fs = std::filesystem;
namespace output = dubloom::output;
using namespace dubloom::output_testing;

// Only the last path component counts, and only its final extension is dropped: "a.b.mp4" keeps
// "a.b". The dot of ".hidden" starts no extension and the one ending "trailing." is kept, so both
// stay whole before the suffix.
TEST(SuggestedName, FromTheTaskTitle) {
  // Where the backslash is no separator it is still not kept in the name: it becomes "_", giving
  // "a_b".
  const bool backslash_separates = dubloom::platform::path_separators().find('\\') != std::string_view::npos;
  const struct {
    const char* title;
    const char* name;
  } cases[] = {{"interview.mov", "interview_译制.mp4"}, {"a.b.mp4", "a.b_译制.mp4"}, {"", "视频_译制.mp4"},
               {"dir/sub/clip.mkv", "clip_译制.mp4"},   {".hidden", ".hidden_译制.mp4"}, {"trailing.", "trailing._译制.mp4"},
               {"noext", "noext_译制.mp4"},
               // "\\" separates names only where the system says so (Windows).
               {"a\\b.mp4", backslash_separates ? "b_译制.mp4" : "a_b_译制.mp4"}};
  for (const auto& c : cases) EXPECT_EQ(output::suggested_name(c.title), c.name) << c.title;
}

// The extension is compared without letter case and kept as typed. Any other is replaced, even
// where it reads as part of the name, as in "clip.final". A bare ".mp4" is a file name without an
// extension, so one is appended.
TEST(Mp4Extension, IsKeptReplacedOrAppended) {
  const struct {
    const char* chosen;
    const char* saved;
  } cases[] = {{"/o/Clip.MP4", "/o/Clip.MP4"}, {"/o/clip.mov", "/o/clip.mp4"}, {"/o/clip", "/o/clip.mp4"},
               {"/o/clip.final", "/o/clip.mp4"}, {"/o/result", "/o/result.mp4"}, {"/o/a.b.mp4", "/o/a.b.mp4"},
               {"/o/.mp4", "/o/.mp4.mp4"}};
  for (const auto& c : cases) EXPECT_EQ(output::with_mp4_extension(c.chosen), fs::path(c.saved)) << c.chosen;
}

TEST(MoveResult, CopiesVerifiesAndThenDeletesTheSource) {
  TempDir dir;
  // The content differs between chunks, so a lost, repeated or swapped chunk would change the
  // digest compared at the end.
  const auto bytes = video_bytes();
  write_file(dir / "run.mp4", bytes);
  fs::create_directory(dir / "out");
  EXPECT_EQ(output::move_result(dir / "run.mp4", dir / "out" / "saved.mp4"), dir / "out" / "saved.mp4");
  EXPECT_FALSE(fs::exists(dir / "run.mp4"));
  EXPECT_EQ(dubloom::sha256_file(dir / "out" / "saved.mp4"), dubloom::sha256_hex(bytes));
}

TEST(MoveResult, RefusalsLeaveBothFilesAsTheyWere) {
  TempDir dir;
  write_file(dir / "run.mp4", "result");
  write_file(dir / "taken.mp4", "the user's own file");
  fs::create_directory(dir / "folder.mp4");
  // A folder as the source counts as missing, but as the destination it counts as taken. Moving a
  // file onto itself has its own message, which must win over EXISTS although the name is in use.
  const struct {
    fs::path source;
    fs::path destination;
    const char* message;
  } cases[] = {
      {dir / "absent.mp4", dir / "new.mp4", MISSING},
      {dir / "folder.mp4", dir / "new.mp4", MISSING},
      {dir / "run.mp4", dir / "run.mp4", "请选择本地任务目录以外的保存位置"},
      {dir / "run.mp4", dir / "taken.mp4", EXISTS},
      {dir / "run.mp4", dir / "folder.mp4", EXISTS},
      {dir / "run.mp4", dir / "no-such-folder" / "new.mp4", FAILED},
  };
  for (const auto& c : cases) {
    // message_of gives an empty string when nothing is thrown, so a move that went through by
    // mistake fails here too.
    EXPECT_EQ(message_of([&] { output::move_result(c.source, c.destination); }), c.message) << c.destination;
    EXPECT_EQ(read_file(dir / "run.mp4"), "result");
    EXPECT_EQ(read_file(dir / "taken.mp4"), "the user's own file");
    EXPECT_FALSE(fs::exists(dir / "new.mp4"));
  }
}
