// Save-as on Linux file systems: links, a full tmpfs and a read-only one where the machine
// allows mounting, saves killed at each stage (fork), and the hidden copies of killed saves.
#include "output/output.hpp"

#include "common/digest.hpp"
#include "common/error.hpp"
#include "output_support.hpp"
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
using namespace dubloom::output_testing;

// A link is never the result, and the name of a link (even a dangling one) is taken.
TEST(MoveResult, LinksAreRefusedAndKept) {
  TempDir dir;
  write_file(dir / "run.mp4", "result");
  fs::create_symlink(dir / "run.mp4", dir / "link.mp4");
  fs::create_symlink(dir / "nowhere", dir / "dangling.mp4");
  const struct {
    fs::path source;
    fs::path destination;
    const char* message;
  } cases[] = {
      {dir / "link.mp4", dir / "new.mp4", MISSING},  // even a link to a real result
      {dir / "run.mp4", dir / "link.mp4", "请选择本地任务目录以外的保存位置"},
      {dir / "run.mp4", dir / "dangling.mp4", EXISTS},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(message_of([&] { output::move_result(c.source, c.destination); }), c.message) << c.destination;
    EXPECT_EQ(read_file(dir / "run.mp4"), "result");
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

    expect_after_killed_save(dir.path(), bytes, c.saved);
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
