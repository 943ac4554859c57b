// A fixed set of threads working through a queue of calls: any number of calls completes,
// in the order they were posted as far as free threads allow, and no burst of calls can
// exhaust the process's threads.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace dubloom {

class WorkerPool {
 public:
  // Threads that serve the calls of the page or the console at once; the others wait in line.
  static constexpr std::size_t CALL_THREADS = 16;

  // detached: the threads never keep the process from ending (a pool that lives as long as
  // the process); otherwise finish() or the destructor waits for every posted call.
  explicit WorkerPool(std::size_t threads, bool detached = false);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues the call. A call catches its own failures (one that escapes ends the process).
  void post(std::function<void()> call);
  // Runs every queued call to its end, then stops the threads (not for detached pools).
  void finish();

 private:
  struct State {
    std::mutex lock;
    std::condition_variable ready;
    std::deque<std::function<void()>> calls;
    bool stopping = false;
  };
  static void work(const std::shared_ptr<State>& state);

  std::shared_ptr<State> state_;
  std::vector<std::thread> threads_;
};

}  // namespace dubloom
