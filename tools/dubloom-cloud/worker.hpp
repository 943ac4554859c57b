// Runs the cloud's steps on worker threads: a started (or retried) cloud step is queued and
// ends completed with its result, or failed with a message and its retry state. Steps found
// running at start-up (the stand-in stopped during them) are queued again.
#pragma once

#include "cloud.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace dubloom::cloud {

class Worker {
 public:
  Worker(Cloud& cloud, int threads);
  ~Worker();  // stop()
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  void enqueue(const std::string& task_id, const std::string& child_id);
  // Queues every cloud step that is in progress.
  void resume();
  // Lets running steps finish and ends the threads; queued steps stay in progress in the state.
  void stop();

 private:
  void loop();
  void run(const std::string& task_id, const std::string& child_id);

  Cloud& cloud_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::pair<std::string, std::string>> queue_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace dubloom::cloud
