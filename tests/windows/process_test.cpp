// Child processes through CreateProcessW: arguments and working folders in UTF-16, exit
// statuses, both output streams, time-outs and cancellation, and the job object that takes
// the child's own children along.
#include "platform/environment.hpp"
#include "platform/process.hpp"
#include "support/testing.hpp"

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using dubloom::platform::ProcessSpec;

const std::string CHILD = DUBLOOM_CHILD_PATH;

// Puts the test child's path in argv[0] and the given arguments after it; the first of these picks
// the child's mode, such as "args" or "hang". Everything else in the spec keeps its default, so a
// test sets a stdin pipe or working folder on the result.
ProcessSpec child(std::vector<std::string> args) {
  ProcessSpec spec;
  spec.argv = {CHILD};
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  return spec;
}

// Reads until read_stdout returns 0, the end of the stream. A child that waits for input must have
// had its stdin closed first, or this loop would not end. Appending exactly n bytes keeps carriage
// returns and any zero bytes.
std::string read_all_stdout(dubloom::platform::Process& process) {
  std::string out;
  char buffer[4096];
  while (const std::size_t n = process.read_stdout(buffer, sizeof buffer)) out.append(buffer, n);
  return out;
}

TEST(WindowsProcess, ArgumentsReachTheChildUnchanged) {
  // Windows passes one command line, so each argument has to survive quoting and splitting. A
  // backslash at the end of an argument with spaces would escape the closing quote unless doubled,
  // and backslashes before a quote need the same care. %PATH%, & and | would change if a shell
  // stood in between.
  const std::vector<std::string> arguments = {
      "plain", "with space", "中文 名字.mp4", "quote\"inside", "trailing backslash\\", "C:\\dir with space\\",
      "back\\\\\"quote", "tab\there", "-filter_complex", "[0:a]atempo=1.25[a];[a]apad", "%PATH%", "a&b|c>d"};
  std::vector<std::string> args = {"args"};
  args.insert(args.end(), arguments.begin(), arguments.end());
  args.push_back("");  // an empty argument stays one
  const auto done = dubloom::platform::run_captured(child(args), 30s);
  ASSERT_FALSE(done.timed_out);
  EXPECT_EQ(done.status, 0);
  // The child writes one line per argument, without its mode word, so the empty last argument
  // shows up as a lone newline.
  std::string expected;
  for (const auto& a : arguments) expected += a + "\n";
  expected += "\n";
  EXPECT_EQ(done.out, expected);
}

TEST(WindowsProcess, ExitStatusesAndBothStreams) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
  };
  // In the "progress" case 2 is the number of steps and 7 the exit status: step 2 reports 2 *
  // 1000000 microseconds, and each step also writes a line to stderr.
  const Case cases[] = {
      {{"exit", "0"}, 0, "", ""},
      {{"exit", "3"}, 3, "", ""},
      {{"exit", "255"}, 255, "", ""},
      {{"progress", "2", "7"},
       7,
       "out_time_us=1000000\nprogress=continue\nout_time_us=2000000\nprogress=continue\nprogress=end\n",
       "stderr 1\nstderr 2\n"},
      {{"unknown"}, 2, "", "unknown mode\n"},
  };
  for (const auto& c : cases) {
    const auto done = dubloom::platform::run_captured(child(c.args), 30s);
    EXPECT_FALSE(done.timed_out);
    EXPECT_EQ(done.status, c.status) << c.args.front();
    EXPECT_EQ(done.out, c.out) << c.args.front();
    EXPECT_EQ(done.err, c.err) << c.args.front();
  }
}

TEST(WindowsProcess, LargeOutputOnBothStreamsDoesNotStall) {
  // More than a pipe holds on each stream at once: the readers must drain both.
  const auto done = dubloom::platform::run_captured(child({"progress", "20000"}), 60s);
  ASSERT_FALSE(done.timed_out);
  EXPECT_EQ(done.status, 0);
  EXPECT_EQ(std::count(done.err.begin(), done.err.end(), '\n'), 20000);
  // The last step's time, 20000 * 1000000, shows that stdout arrived to its end as well.
  EXPECT_NE(done.out.find("out_time_us=20000000000\n"), std::string::npos);
}

TEST(WindowsProcess, StandardInputAndWorkingFolder) {
  auto spec = child({"cat"});
  spec.pipe_stdin = true;
  auto process = dubloom::platform::start_process(spec);
  const std::string text = "配音\r\nline two\n";
  ASSERT_TRUE(process->write_stdin(text.data(), text.size()));
  // The child's "cat" mode needs the end of its input to finish; without this the read below would
  // block.
  process->close_stdin();
  EXPECT_EQ(read_all_stdout(*process), text);
  EXPECT_EQ(process->wait(), 0);
  EXPECT_FALSE(process->write_stdin("x", 1));  // closed

  dubloom::testing::TempDir dir;
  const fs::path folder = dir.path() / fs::path(u8"工作 目录");
  fs::create_directory(folder);
  spec = child({"cwd"});
  spec.working_directory = folder;
  const auto done = dubloom::platform::run_captured(spec, 30s);
  EXPECT_EQ(done.status, 0);
  // Only the end of the path is compared, since the temporary folder before it differs between
  // runs.
  EXPECT_NE(done.out.find("\\工作 目录"), std::string::npos) << done.out;
}

TEST(WindowsProcess, MissingProgramsAndLookupOnPath) {
  ProcessSpec missing;
  missing.argv = {"C:\\no such folder\\missing.exe"};
  EXPECT_THROW(dubloom::platform::start_process(missing), std::system_error);
  missing.argv = {"dubloom-no-such-program"};
  EXPECT_THROW(dubloom::platform::start_process(missing), std::system_error);

  // A bare name is found on PATH, ".exe" added.
  const auto folder = fs::path(CHILD).parent_path();
  const auto path = dubloom::platform::environment("PATH").value_or("");
  // The child's folder goes in front of the existing PATH, so the search meets it first and the
  // other entries stay usable.
  dubloom::testing::ScopedEnv env("PATH", folder.string() + ";" + path);
  ProcessSpec bare;
  bare.argv = {"dubloom-test-child", "args", "found"};
  const auto done = dubloom::platform::run_captured(bare, 30s);
  EXPECT_EQ(done.out, "found\n");
}

TEST(WindowsProcess, TimeOutKillsAHangingChild) {
  const auto start = std::chrono::steady_clock::now();
  const auto done = dubloom::platform::run_captured(child({"hang"}), 2s);
  EXPECT_TRUE(done.timed_out);
  EXPECT_NE(done.status, 0);
  EXPECT_EQ(done.out, "hanging\n");  // what it wrote before the limit is kept
  EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);
}

TEST(WindowsProcess, CancellationFromAnotherThread) {
  auto process = dubloom::platform::start_process(child({"hang"}));
  // Sixteen bytes hold the whole of "hanging\n" (8 bytes), so nothing of it should be left for the
  // last read, which expects 0.
  char buffer[16];
  ASSERT_GT(process->read_stdout(buffer, sizeof buffer), 0u);  // it runs
  // Running out of time here gives an empty result and leaves the child running, so there is still
  // something to cancel.
  EXPECT_FALSE(process->wait_for(100ms));
  std::thread canceller([&] { process->terminate(); });
  canceller.join();
  const auto status = process->wait_for(30s);
  ASSERT_TRUE(status);
  EXPECT_NE(*status, 0);
  EXPECT_EQ(process->read_stdout(buffer, sizeof buffer), 0u);  // end of stream
}

// Waits up to 30 seconds for the process to end, because termination may complete a little after
// it was requested; false means it was still running then.
bool ended(DWORD pid) {
  HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, pid);
  if (!process) return true;  // already gone
  const bool done = WaitForSingleObject(process, 30000) == WAIT_OBJECT_0;
  CloseHandle(process);
  return done;
}

TEST(WindowsProcess, DestroyingTheProcessEndsItsChildrenToo) {
  dubloom::testing::TempDir dir;
  const auto marker = dir.path() / "grandchild.pid";
  auto process = dubloom::platform::start_process(child({"spawn", marker.string()}));
  char buffer[16];
  // Blocks until the child writes something, its sign that the marker file with the grandchild's
  // id is ready to be read.
  ASSERT_GT(process->read_stdout(buffer, sizeof buffer), 0u);
  // Zero stays in place if the marker cannot be read, which the assertion below catches before the
  // id is used.
  DWORD grandchild = 0;
  std::ifstream(marker) >> grandchild;
  ASSERT_NE(grandchild, 0u);
  // No terminate() or wait() comes first: destroying the object alone has to end the grandchild
  // too.
  process.reset();
  EXPECT_TRUE(ended(grandchild));
}

}  // namespace
