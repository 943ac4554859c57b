// Child processes: an argument list (never a shell), pipes, a working directory, waiting
// with a time limit, terminate and kill.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace dubloom::platform {

struct ProcessSpec {
  std::vector<std::string> argv;          // argv[0] is the program's path
  std::filesystem::path working_directory{};  // empty: the caller's
  bool pipe_stdin = false;                // otherwise the child reads from the null device
  bool pipe_stdout = true;                // otherwise the child writes to the null device
  bool pipe_stderr = true;
};

class Process {
 public:
  virtual ~Process() = default;

  // Reads up to size bytes of the child's output; returns 0 at end of stream.
  // Each stream may be read from its own thread.
  virtual std::size_t read_stdout(char* buffer, std::size_t size) = 0;
  virtual std::size_t read_stderr(char* buffer, std::size_t size) = 0;
  // Writes all bytes to the child's standard input; false when the pipe is closed.
  virtual bool write_stdin(const char* data, std::size_t size) = 0;
  virtual void close_stdin() = 0;

  // The exit status once the child has ended within the limit, else nothing.
  // A child ended by a signal gives 128 + the signal number.
  virtual std::optional<int> wait_for(std::chrono::milliseconds limit) = 0;
  virtual int wait() = 0;
  // The signal that ended the child once it has ended, 0 when it exited by itself.
  virtual int signal_number() const { return 0; }

  virtual void terminate() = 0;  // polite request to stop
  virtual void kill() = 0;       // forced stop
};

// Starts the child; throws std::system_error when it cannot be started (missing program
// included). A program name without a slash is looked up on PATH. Destroying the Process
// while its child still runs kills the child and reaps it.
std::unique_ptr<Process> start_process(const ProcessSpec& spec);

// Starts the program with the arguments, its streams on the null device, and does not wait
// for it: it is reaped in the background when it ends. Throws like start_process.
void start_detached(const std::vector<std::string>& argv);

struct Completed {
  int status = -1;
  bool timed_out = false;  // the child was killed at the limit
  int signal = 0;          // the signal that ended the child, 0 when it exited by itself
  std::string out;
  std::string err;
};

// Runs the child to its end, both output streams captured as bytes; at the limit the child
// is killed and timed_out set.
Completed run_captured(const ProcessSpec& spec, std::chrono::milliseconds limit);

}  // namespace dubloom::platform
