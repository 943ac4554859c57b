// The suggested name, the ".mp4" rule and the verified move, against real file systems:
// a full tmpfs and a read-only one where the machine allows mounting.
#include "output/output.hpp"

#include "common/digest.hpp"
#include "common/error.hpp"
#include "support/mount.hpp"
#include "support/testing.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

using dubloom::ClientError;
using dubloom::testing::ScopedMount;
using dubloom::testing::TempDir;
using dubloom::testing::read_file;
using dubloom::testing::write_file;
namespace fs = std::filesystem;
namespace output = dubloom::output;

namespace {

const char* const MISSING = "本机成片不存在，可能已另存为或被移动";
const char* const EXISTS = "目标文件已存在，请选择其他名称，已有文件不会被覆盖";
const char* const FAILED = "另存为失败，原成片已保留，请检查磁盘空间和目录权限";

std::string message_of(const std::function<void()>& action) {
  try {
    action();
  } catch (const ClientError& e) {
    EXPECT_EQ(e.code(), "CLIENT_ERROR");
    return e.message();
  }
  return "";
}

// Bytes that differ from chunk to chunk, a little over two copy chunks.
std::string video_bytes() {
  std::string bytes(2 * output::COPY_CHUNK + 12345, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 131 + i / 4096) & 0xff);
  return bytes;
}

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& entry : fs::directory_iterator(folder)) out.push_back(entry.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

TEST(SuggestedName, FromTheTaskTitle) {
  const struct {
    const char* title;
    const char* name;
  } cases[] = {{"interview.mov", "interview_译制.mp4"}, {"a.b.mp4", "a.b_译制.mp4"}, {"", "视频_译制.mp4"},
               {"dir/sub/clip.mkv", "clip_译制.mp4"},   {".hidden", ".hidden_译制.mp4"}, {"trailing.", "trailing._译制.mp4"},
               {"noext", "noext_译制.mp4"},             {"a\\b.mp4", "a_b_译制.mp4"}};
  for (const auto& c : cases) EXPECT_EQ(output::suggested_name(c.title), c.name) << c.title;
}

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
  fs::create_symlink(dir / "run.mp4", dir / "link.mp4");
  fs::create_symlink(dir / "nowhere", dir / "dangling.mp4");
  fs::create_directory(dir / "folder.mp4");
  const struct {
    fs::path source;
    fs::path destination;
    const char* message;
  } cases[] = {
      {dir / "absent.mp4", dir / "new.mp4", MISSING},
      {dir / "link.mp4", dir / "new.mp4", MISSING},  // even a link to a real result
      {dir / "folder.mp4", dir / "new.mp4", MISSING},
      {dir / "run.mp4", dir / "run.mp4", "请选择本地任务目录以外的保存位置"},
      {dir / "run.mp4", dir / "link.mp4", "请选择本地任务目录以外的保存位置"},
      {dir / "run.mp4", dir / "taken.mp4", EXISTS},
      {dir / "run.mp4", dir / "dangling.mp4", EXISTS},
      {dir / "run.mp4", dir / "folder.mp4", EXISTS},
      {dir / "run.mp4", dir / "no-such-folder" / "new.mp4", FAILED},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(message_of([&] { output::move_result(c.source, c.destination); }), c.message) << c.destination;
    EXPECT_EQ(read_file(dir / "run.mp4"), "result");
    EXPECT_EQ(read_file(dir / "taken.mp4"), "the user's own file");
    EXPECT_FALSE(fs::exists(dir / "new.mp4"));
    EXPECT_EQ(fs::read_symlink(dir / "dangling.mp4"), dir / "nowhere");
  }
}

TEST(MoveResult, AFullDiskLeavesNoPartialCopy) {
  TempDir dir;
  const auto bytes = video_bytes();
  write_file(dir / "run.mp4", bytes);
  ScopedMount small(dir / "small", 1024 * 1024);
  if (small.mounted()) {
    EXPECT_EQ(message_of([&] { output::move_result(dir / "run.mp4", dir / "small" / "saved.mp4"); }), FAILED);
    EXPECT_TRUE(names_in(dir / "small").empty());
  } else {
    // No mounting here: the file size limit makes the write fail the same way.
    rlimit old{};
    ::getrlimit(RLIMIT_FSIZE, &old);
    auto previous = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limited = old;
    limited.rlim_cur = output::COPY_CHUNK + 100;
    ::setrlimit(RLIMIT_FSIZE, &limited);
    fs::create_directory(dir / "small");
    const auto message = message_of([&] { output::move_result(dir / "run.mp4", dir / "small" / "saved.mp4"); });
    ::setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, previous);
    EXPECT_EQ(message, FAILED);
    EXPECT_TRUE(names_in(dir / "small").empty());
  }
  EXPECT_EQ(dubloom::sha256_file(dir / "run.mp4"), dubloom::sha256_hex(bytes));
}

TEST(MoveResult, AReadOnlyPlaceKeepsTheSource) {
  TempDir dir;
  write_file(dir / "run.mp4", "result");
  ScopedMount place(dir / "ro", 1024 * 1024);
  if (!(place.mounted() && place.read_only())) {
    if (::geteuid() == 0) GTEST_SKIP() << "no read-only place for root here";
    fs::permissions(dir / "ro", fs::perms::owner_read | fs::perms::owner_exec);
  }
  EXPECT_EQ(message_of([&] { output::move_result(dir / "run.mp4", dir / "ro" / "saved.mp4"); }), FAILED);
  EXPECT_EQ(read_file(dir / "run.mp4"), "result");
  EXPECT_TRUE(names_in(dir / "ro").empty());
  if (!place.mounted()) fs::permissions(dir / "ro", fs::perms::owner_all);
}

TEST(MoveResult, ASourceThatCannotBeDeletedKeepsTheVerifiedCopy) {
  TempDir dir;
  ScopedMount place(dir / "workspace", 1024 * 1024);
  write_file(dir / "workspace" / "run.mp4", "result");
  if (!(place.mounted() && place.read_only())) {
    if (::geteuid() == 0) GTEST_SKIP() << "no read-only place for root here";
    fs::permissions(dir / "workspace", fs::perms::owner_read | fs::perms::owner_exec);
  }
  EXPECT_EQ(message_of([&] { output::move_result(dir / "workspace" / "run.mp4", dir / "saved.mp4"); }),
            "成片已保存到目标位置，但原位置文件删除失败，请手动清理原成片");
  EXPECT_EQ(read_file(dir / "saved.mp4"), "result");
  EXPECT_EQ(read_file(dir / "workspace" / "run.mp4"), "result");
  if (!place.mounted()) fs::permissions(dir / "workspace", fs::perms::owner_all);
}

// A save killed at any moment leaves the source in place and, under the chosen name, nothing
// or the whole verified copy; what a killed save leaves is hidden, and saving again under the
// same name works.
TEST(MoveResult, ASaveKilledAtAnyStageLeavesNoBrokenFile) {
  using output::SaveStage;
  const auto bytes = video_bytes();
  const struct {
    SaveStage stage;
    bool saved;  // the copy had its name when the save died
  } cases[] = {{SaveStage::created, false}, {SaveStage::copying, false}, {SaveStage::synced, false},
               {SaveStage::verified, false}, {SaveStage::published, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.stage));
    TempDir dir;
    write_file(dir / "run.mp4", bytes);
    fs::create_directory(dir / "out");
    const auto destination = dir / "out" / "saved.mp4";
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      try {
        output::move_result(dir / "run.mp4", destination, [&](SaveStage stage) {
          if (stage == c.stage) ::raise(SIGKILL);
        });
      } catch (...) {
      }
      ::_exit(3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;

    EXPECT_EQ(dubloom::sha256_file(dir / "run.mp4"), dubloom::sha256_hex(bytes));
    for (const auto& name : names_in(dir / "out"))
      EXPECT_TRUE(name == "saved.mp4" ? c.saved : name.rfind(".dubloom-saving-", 0) == 0) << name;
    if (c.saved) {
      EXPECT_EQ(dubloom::sha256_file(destination), dubloom::sha256_hex(bytes));
      EXPECT_EQ(message_of([&] { output::move_result(dir / "run.mp4", destination); }), EXISTS);
    } else {
      EXPECT_FALSE(fs::exists(fs::symlink_status(destination)));
      EXPECT_EQ(output::move_result(dir / "run.mp4", destination), destination);
      EXPECT_EQ(names_in(dir / "out"), std::vector<std::string>{"saved.mp4"});
      EXPECT_EQ(dubloom::sha256_file(destination), dubloom::sha256_hex(bytes));
      EXPECT_FALSE(fs::exists(dir / "run.mp4"));
    }
  }
}

// Hidden copies a killed save left behind are removed by the next save into their folder;
// one that a running save still writes is left alone.
TEST(MoveResult, TheNextSaveRemovesAbandonedCopies) {
  TempDir dir;
  write_file(dir / "run.mp4", "result");
  fs::create_directory(dir / "out");
  write_file(dir / "out" / ".dubloom-saving-0123456789abcdef", "half a video");
  write_file(dir / "out" / ".dubloom-saving-fedcba9876543210", "another save's copy");
  write_file(dir / "out" / ".other", "the user's");
  const int held = ::open((dir / "out" / ".dubloom-saving-fedcba9876543210").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  output::move_result(dir / "run.mp4", dir / "out" / "saved.mp4");
  EXPECT_EQ(names_in(dir / "out"), (std::vector<std::string>{".dubloom-saving-fedcba9876543210", ".other", "saved.mp4"}));
  ::close(held);
}

// The user reads that the save failed; the diagnostic log gets what failed underneath.
TEST(MoveResult, AFailedSaveCarriesItsCause) {
  TempDir dir;
  write_file(dir / "run.mp4", "result");
  try {
    output::move_result(dir / "run.mp4", dir / "no-such-folder" / "new.mp4");
    ADD_FAILURE() << "the save succeeded";
  } catch (const ClientError& e) {
    EXPECT_EQ(e.message(), FAILED);
    EXPECT_EQ(e.cause().rfind("FileSystemError: ", 0) == 0 || e.cause().rfind("SystemError: ", 0) == 0, true)
        << e.cause();
    EXPECT_NE(e.cause().find("No such file or directory"), std::string::npos) << e.cause();
  }
}
