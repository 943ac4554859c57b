// Child processes on Linux: fork and execv with pipes, no shell.
#include "platform/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <system_error>
#include <thread>

namespace dubloom::platform {

namespace {

[[noreturn]] void throw_errno(int error, const char* what) {
  throw std::system_error(error, std::generic_category(), what);
}

// Resets the variable to -1, so closing it again does nothing; the cleanup paths in start() rely
// on this.
void close_fd(int& fd) {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
}

// Has no destructor: start() closes the ends it does not hand over to LinuxProcess. An end that
// was never opened stays -1.
struct Pipe {
  int read = -1;
  int write = -1;
  void open() {
    int fds[2];
    // Close-on-exec keeps these ends out of other programs, and lets a successful exec close the
    // report pipe by itself.
    if (::pipe2(fds, O_CLOEXEC) != 0) throw_errno(errno, "pipe");
    read = fds[0];
    write = fds[1];
  }
  void close() {
    close_fd(read);
    close_fd(write);
  }
};

// Writing to a child that has closed its input must fail with EPIPE, not end this process.
void ignore_broken_pipes() {
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

// A stream that was not piped has descriptor -1 and reads as already ended.
std::size_t read_fd(int fd, char* buffer, std::size_t size) {
  if (fd < 0 || size == 0) return 0;
  for (;;) {
    const ssize_t n = ::read(fd, buffer, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno == EBADF) return 0;  // the stream was closed on another path
    throw_errno(errno, "read from child process");
  }
}

// Exit code 3 gives 3 with signal 0; death by SIGKILL gives 137 with signal 9.
int decode_status(int raw, int& signal_number) {
  if (WIFEXITED(raw)) {
    signal_number = 0;
    return WEXITSTATUS(raw);
  }
  if (WIFSIGNALED(raw)) {
    signal_number = WTERMSIG(raw);
    return 128 + signal_number;
  }
  signal_number = 0;
  return -1;
}

// Owns the child's id and the parent's pipe ends. state_lock_ guards status_ and signal_ and also
// covers sending signals; stdin_lock_ guards in_ between write_stdin and close_stdin.
class LinuxProcess final : public Process {
 public:
  LinuxProcess(pid_t pid, int in, int out, int err) : pid_(pid), in_(in), out_(out), err_(err) {}

  ~LinuxProcess() override {
    close_fd(in_);
    close_fd(out_);
    close_fd(err_);
    // Never leave an orphan or a zombie behind: a child still running is stopped and reaped.
    if (!reaped()) {
      kill();
      wait();
    }
  }

  std::size_t read_stdout(char* buffer, std::size_t size) override { return read_fd(out_, buffer, size); }
  std::size_t read_stderr(char* buffer, std::size_t size) override { return read_fd(err_, buffer, size); }

  // The lock is held for the whole write, so close_stdin from another thread cannot close the
  // descriptor midway but waits for the write to end. On false, part of the data may already have
  // been sent.
  bool write_stdin(const char* data, std::size_t size) override {
    std::lock_guard<std::mutex> guard(stdin_lock_);
    if (in_ < 0) return false;
    while (size > 0) {
      const ssize_t n = ::write(in_, data, size);
      if (n < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      data += n;
      size -= static_cast<std::size_t>(n);
    }
    return true;
  }

  void close_stdin() override {
    std::lock_guard<std::mutex> guard(stdin_lock_);
    close_fd(in_);
  }

  // Polls with a growing pause: 200 microseconds, doubled each time up to 12800, then 20000. The
  // child is checked before the deadline, so a limit of zero still reports one that has ended.
  std::optional<int> wait_for(std::chrono::milliseconds limit) override {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    auto pause = std::chrono::microseconds(200);
    for (;;) {
      if (auto status = try_reap()) return status;
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) return std::nullopt;
      std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
      pause = std::min(pause * 2, std::chrono::microseconds(20000));
    }
  }

  int wait() override {
    for (;;) {
      if (auto status = try_reap()) return *status;
      // Block until the child has ended without reaping it, so that its id stays taken
      // while terminate() or kill() may still be signalling it from another thread.
      siginfo_t info{};
      // An interrupted call just loops. If the child is no longer there to wait for, try_reap
      // records -1 and that is returned.
      if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0 && errno != EINTR) {
        if (auto status = try_reap()) return *status;
        throw_errno(errno, "wait for child process");
      }
    }
  }

  void terminate() override { send(SIGTERM); }
  void kill() override { send(SIGKILL); }

  int signal_number() const override {
    std::lock_guard<std::mutex> guard(state_lock_);
    return signal_;
  }

  int stdout_fd() const { return out_; }
  int stderr_fd() const { return err_; }
  void close_outputs() {
    close_fd(out_);
    close_fd(err_);
  }

 private:
  bool reaped() const {
    std::lock_guard<std::mutex> guard(state_lock_);
    return status_.has_value();
  }

  // Reaps without blocking and keeps the result, so later calls get the same status; empty means
  // the child still runs. Reaping frees the process id for reuse, which is why it happens under
  // the lock that send() takes.
  std::optional<int> try_reap() {
    std::lock_guard<std::mutex> guard(state_lock_);
    if (status_) return status_;
    int raw = 0;
    pid_t r;
    do {
      r = ::waitpid(pid_, &raw, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == pid_) {
      status_ = decode_status(raw, signal_);
    } else if (r < 0) {
      status_ = -1;  // not our child any more (reaped elsewhere): nothing left to wait for
    }
    return status_;
  }

  // Checking the status and signalling under one lock keeps the id from being reaped in between,
  // when the signal could hit an unrelated process. After the child is reaped this does nothing.
  void send(int sig) {
    std::lock_guard<std::mutex> guard(state_lock_);
    if (!status_) ::kill(pid_, sig);
  }

  pid_t pid_;
  int in_, out_, err_;
  std::mutex stdin_lock_;
  mutable std::mutex state_lock_;
  std::optional<int> status_;
  int signal_ = 0;
};

// Forks and returns only once exec has succeeded or failed. The child sends its errno through the
// report pipe, so a missing program becomes an exception here and not an exit status of 127.
std::unique_ptr<LinuxProcess> start(const ProcessSpec& spec) {
  if (spec.argv.empty() || spec.argv.front().empty()) throw_errno(EINVAL, "start child process");
  if (spec.pipe_stdin) ignore_broken_pipes();

  // Everything the child needs is prepared before fork: after it only async-signal-safe calls.
  std::vector<char*> argv;
  argv.reserve(spec.argv.size() + 1);
  // These pointers borrow the strings in spec.argv, which must stay unchanged until exec.
  for (const auto& arg : spec.argv) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  const std::string cwd = spec.working_directory.string();
  const bool search = spec.argv.front().find('/') == std::string::npos;

  Pipe in, out, err, report;
  try {
    if (spec.pipe_stdin) in.open();
    if (spec.pipe_stdout) out.open();
    if (spec.pipe_stderr) err.open();
    report.open();
  } catch (...) {
    in.close(); out.close(); err.close(); report.close();
    throw;
  }

  const pid_t pid = ::fork();
  if (pid < 0) {
    const int error = errno;
    in.close(); out.close(); err.close(); report.close();
    throw_errno(error, "fork");
  }
  if (pid == 0) {
    // _exit skips the exit handlers and buffered output that the child copied from the parent,
    // which would otherwise run or be written twice.
    auto fail = [&](int error) {
      const ssize_t ignored = ::write(report.write, &error, sizeof error);
      (void)ignored;
      ::_exit(127);
    };
    // Restore default signal handling for the new program.
    ::signal(SIGPIPE, SIG_DFL);
    // The signal mask survives exec: a child started from a thread that blocks SIGTERM would not
    // react to terminate().
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    const int null_fd = ::open("/dev/null", O_RDWR);
    if (null_fd < 0) fail(errno);
    const int in_fd = spec.pipe_stdin ? in.read : null_fd;
    const int out_fd = spec.pipe_stdout ? out.write : null_fd;
    const int err_fd = spec.pipe_stderr ? err.write : null_fd;
    if (::dup2(in_fd, 0) < 0 || ::dup2(out_fd, 1) < 0 || ::dup2(err_fd, 2) < 0) fail(errno);
#ifdef SYS_close_range
    // Descriptors other parts of the program opened without close-on-exec stay out of the child.
    ::syscall(SYS_close_range, 3U, ~0U, 4U /* CLOSE_RANGE_CLOEXEC */);
#endif
    // Done before exec, so a relative program path containing a slash is resolved from the working
    // directory, not the caller's.
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) fail(errno);
    if (search)
      ::execvp(argv[0], argv.data());
    else
      ::execv(argv[0], argv.data());
    fail(errno);
  }

  // The parent has to drop the child's ends: a write end left open here would keep the reads
  // below, and later those of the output, from ever reaching end of stream.
  close_fd(in.read);
  close_fd(out.write);
  close_fd(err.write);
  close_fd(report.write);
  int child_error = 0;
  ssize_t n;
  // Blocks until exec closes the pipe, giving 0 bytes, or the child reports a whole error number.
  do {
    n = ::read(report.read, &child_error, sizeof child_error);
  } while (n < 0 && errno == EINTR);
  close_fd(report.read);
  if (n == static_cast<ssize_t>(sizeof child_error)) {
    int raw = 0;
    // The failed child is reaped here because no LinuxProcess exists yet to do it.
    while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
    }
    in.close(); out.close(); err.close();
    throw_errno(child_error, ("start " + spec.argv.front()).c_str());
  }
  return std::make_unique<LinuxProcess>(pid, in.write, out.read, err.read);
}

}  // namespace

std::unique_ptr<Process> start_process(const ProcessSpec& spec) { return start(spec); }

// Reads both pipes from one thread with poll, so the child cannot stall on one full pipe while the
// other is being read. On a timeout, out and err keep what had arrived.
Completed run_captured(const ProcessSpec& spec, std::chrono::milliseconds limit) {
  auto child = start(spec);
  child->close_stdin();
  Completed done;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // poll skips negative descriptors, so a stream that is not piped, or that has ended and been set
  // to -1, needs no special case.
  pollfd fds[2] = {{child->stdout_fd(), POLLIN, 0}, {child->stderr_fd(), POLLIN, 0}};
  std::string* sinks[2] = {&done.out, &done.err};
  char buffer[65536];
  for (;;) {
    if (fds[0].fd < 0 && fds[1].fd < 0) break;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      done.timed_out = true;
      break;
    }
    // The cast rounds down, so one millisecond is added: with 5.7 left, poll waits 6 and not 5.
    // The cap keeps the value within an int, and the loop works out the time again.
    const int ready = ::poll(fds, 2, static_cast<int>(std::min<long long>(left.count() + 1, 1 << 30)));
    if (ready < 0) {
      if (errno == EINTR) continue;
      throw_errno(errno, "poll child process");
    }
    for (int i = 0; i < 2; ++i) {
      // Any event counts, not just POLLIN: a closed pipe may report only a hang-up, and the read
      // then finds the end.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n;
      do {
        n = ::read(fds[i].fd, buffer, sizeof buffer);
      } while (n < 0 && errno == EINTR);
      if (n > 0)
        sinks[i]->append(buffer, static_cast<std::size_t>(n));
      else
        fds[i].fd = -1;  // end of stream (the descriptor is closed with the process)
    }
  }
  if (!done.timed_out) {
    // Output ended; the child may still be running (it closed its streams early).
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // Even with no time left the child is checked once, so one that has just ended keeps its real
    // status.
    if (auto status = child->wait_for(std::max(left, std::chrono::milliseconds(0)))) {
      done.status = *status;
      done.signal = child->signal_number();
      return done;
    }
    done.timed_out = true;
  }
  child->close_outputs();
  child->kill();
  // Usually 137 with signal 9, but a child that ended just before the kill keeps its own status.
  done.status = child->wait();
  done.signal = child->signal_number();
  return done;
}

void start_detached(const std::vector<std::string>& argv) {
  ProcessSpec spec;
  spec.argv = argv;
  spec.pipe_stdout = false;
  spec.pipe_stderr = false;
  // The thread's copy keeps the object alive until wait() returns; destroying it earlier would
  // kill the child.
  std::shared_ptr<Process> child = start_process(spec);
  // Nobody waits for it; the thread only reaps it, so that no zombie is left.
  std::thread([child] { child->wait(); }).detach();
}

}  // namespace dubloom::platform
