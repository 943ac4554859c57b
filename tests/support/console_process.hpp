// dubloom-console as a child process with its standard input and output held open: lines in,
// lines out, read on a thread of its own (standard error is drained and dropped). Used by the
// end-to-end tests (support/console_client.hpp) and the road benchmark; needs no test framework.
#pragma once

#include "platform/process.hpp"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace dubloom::testing {

class ConsoleProcess {
 public:
  ConsoleProcess(const std::filesystem::path& program, const std::vector<std::string>& options,
                 std::chrono::seconds end_limit = std::chrono::seconds(30))
      : end_limit_(end_limit) {
    platform::ProcessSpec spec;
    spec.argv = {program.string()};
    spec.argv.insert(spec.argv.end(), options.begin(), options.end());
    spec.pipe_stdin = true;
    process_ = platform::start_process(spec);
    reader_ = std::thread([this] {
      std::string line;
      char c = 0;
      while (process_->read_stdout(&c, 1) == 1) {
        if (c != '\n') {
          line += c;
          continue;
        }
        std::lock_guard lock(mutex_);
        lines_.push_back(line);
        line.clear();
        cv_.notify_all();
      }
    });
    errors_ = std::thread([this] {
      char buffer[1024];
      while (process_->read_stderr(buffer, sizeof buffer) > 0) {
      }
    });
  }
  // Closes its input and waits (at most end_limit) for it to end, else kills it.
  ~ConsoleProcess() {
    process_->close_stdin();
    if (!process_->wait_for(end_limit_)) process_->kill();
    reader_.join();
    errors_.join();
  }
  ConsoleProcess(const ConsoleProcess&) = delete;
  ConsoleProcess& operator=(const ConsoleProcess&) = delete;

  void send(const std::string& line) {
    const std::string text = line + "\n";
    process_->write_stdin(text.data(), text.size());
  }
  // The next line of its output, or nothing when none came within the limit.
  std::optional<std::string> next_line(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    if (!cv_.wait_for(lock, limit, [&] { return !lines_.empty(); })) return std::nullopt;
    std::string line = std::move(lines_.front());
    lines_.pop_front();
    return line;
  }
  // Ends it at once (SIGKILL), as a crash or a power cut would.
  void kill() { process_->kill(); }

 private:
  std::chrono::seconds end_limit_;
  std::unique_ptr<platform::Process> process_;
  std::thread reader_, errors_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::string> lines_;
};

}  // namespace dubloom::testing
