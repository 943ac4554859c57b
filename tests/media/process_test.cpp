/*
 * Runs real system programs as child processes and checks what comes back. run_captured does a
 * whole run in one call and returns the output, status, signal and a timeout flag; start_process
 * returns a child that the test itself feeds, reads, waits for and signals. The tests rely on
 * /bin/sh, /bin/cat, /bin/true and /usr/bin/printf being at those paths.
 */
#include "platform/process.hpp"
#include "support/testing.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <system_error>

namespace dubloom::platform {
namespace {

using namespace std::chrono_literals;

ProcessSpec shell(const std::string& script) { return {.argv = {"/bin/sh", "-c", script}}; }

TEST(Process, CapturesBothStreamsAndTheExitStatus) {
  const auto done = run_captured(shell("echo out; echo err >&2; exit 3"), 10s);
  EXPECT_EQ(done.status, 3);
  EXPECT_FALSE(done.timed_out);
  EXPECT_EQ(done.signal, 0);
  EXPECT_EQ(done.out, "out\n");
  EXPECT_EQ(done.err, "err\n");
}

TEST(Process, LargeOutputOnBothStreamsDoesNotStall) {
  // Both sizes are far above a pipe's usual 64 KiB buffer and stdout is written first, so a reader
  // that waited for the exit or for the end of stderr before draining stdout would hang.
  const auto done =
      run_captured(shell("head -c 1000000 /dev/zero; head -c 700000 /dev/zero >&2"), 30s);
  EXPECT_EQ(done.status, 0);
  EXPECT_EQ(done.out.size(), 1000000u);
  EXPECT_EQ(done.err.size(), 700000u);
}

TEST(Process, ArgumentsReachTheProgramUnchanged) {
  const std::vector<std::string> words = {"a b", "'q'", "\"d\"", "; rm -rf /", "$HOME", "*", ""};
  ProcessSpec spec{.argv = {"/usr/bin/printf", "[%s]\n"}};
  // printf reuses its format until the arguments run out, so each word appears in its own brackets
  // and the empty one as [].
  spec.argv.insert(spec.argv.end(), words.begin(), words.end());
  const auto done = run_captured(spec, 10s);
  EXPECT_EQ(done.out, "[a b]\n['q']\n[\"d\"]\n[; rm -rf /]\n[$HOME]\n[*]\n[]\n");
}

TEST(Process, RunsInTheGivenWorkingDirectory) {
  testing::TempDir dir;
  auto spec = shell("pwd -P");
  spec.working_directory = dir.path();
  const auto done = run_captured(spec, 10s);
  EXPECT_EQ(done.out, std::filesystem::canonical(dir.path()).string() + "\n");
}

TEST(Process, KillsTheChildAtTheLimit) {
  const auto started = std::chrono::steady_clock::now();
  // exec makes the sleep take over the shell's process, so the kill ends it directly and no orphan
  // keeps the output pipe open.
  const auto done = run_captured(shell("echo begun; exec sleep 30"), 300ms);
  EXPECT_TRUE(done.timed_out);
  EXPECT_EQ(done.signal, SIGKILL);
  EXPECT_EQ(done.out, "begun\n");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
}

TEST(Process, ProgramsThatCannotStartRaise) {
  testing::TempDir dir;
  testing::write_file(dir / "plain", "not a program");
  ::chmod((dir / "plain").c_str(), 0644);
  struct Case {
    std::string program;
    std::errc error;
  } cases[] = {{(dir / "missing").string(), std::errc::no_such_file_or_directory},
               {(dir / "plain").string(), std::errc::permission_denied}};
  for (const auto& c : cases) {
    try {
      // A failed exec must surface here as an exception, not later as an exit status of the child.
      start_process({.argv = {c.program}});
      ADD_FAILURE() << c.program;
    } catch (const std::system_error& e) {
      EXPECT_EQ(e.code(), c.error) << c.program;
    }
  }
  auto spec = shell("true");
  spec.working_directory = dir / "no-such-directory";
  EXPECT_THROW(start_process(spec), std::system_error);
}

TEST(Process, StandardInputTerminateAndWait) {
  ProcessSpec spec{.argv = {"/bin/cat"}};
  spec.pipe_stdin = true;
  auto child = start_process(spec);
  ASSERT_TRUE(child->write_stdin("abc", 3));
  // cat ends only at end of input; without this close the read loop below would never get its 0.
  child->close_stdin();
  char buffer[16];
  std::string out;
  while (const auto n = child->read_stdout(buffer, sizeof buffer)) out.append(buffer, n);
  EXPECT_EQ(out, "abc");
  EXPECT_EQ(child->wait(), 0);
  EXPECT_FALSE(child->write_stdin("x", 1));

  auto sleeper = start_process(shell("exec sleep 30"));
  EXPECT_FALSE(sleeper->wait_for(50ms).has_value());
  sleeper->terminate();
  EXPECT_EQ(sleeper->wait(), 128 + SIGTERM);
  EXPECT_EQ(sleeper->signal_number(), SIGTERM);
  sleeper->kill();  // after the end: nothing to signal, no failure
  EXPECT_EQ(sleeper->wait_for(0ms), 128 + SIGTERM);
}

TEST(Process, WritingToAChildThatStoppedReadingFails) {
  ProcessSpec spec{.argv = {"/bin/true"}};
  spec.pipe_stdin = true;
  auto child = start_process(spec);
  child->wait();
  // Writing to a pipe with no reader raises SIGPIPE, which ends the process by default; here it
  // must come back as false.
  const std::string block(1 << 20, 'x');
  EXPECT_FALSE(child->write_stdin(block.data(), block.size()));
}

}  // namespace
}  // namespace dubloom::platform
