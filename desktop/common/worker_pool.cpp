/*
 * Runs posted calls on threads that take them from one mutex-guarded queue, which the pool and its
 * threads own jointly.
 */
#include "common/worker_pool.hpp"

#include <memory>
#include <utility>

namespace dubloom {

WorkerPool::WorkerPool(std::size_t threads, bool detached) : state_(std::make_shared<State>()) {
  for (std::size_t i = 0; i < threads; ++i) {
    // The thread gets its own copy of the shared pointer, so a detached thread can go on using the
    // state after the pool is destroyed.
    std::thread thread(work, state_);
    if (detached) thread.detach();
    else threads_.push_back(std::move(thread));
  }
}

WorkerPool::~WorkerPool() { finish(); }

void WorkerPool::post(std::function<void()> call) {
  {
    std::lock_guard guard(state_->lock);
    state_->calls.push_back(std::move(call));
  }
  state_->ready.notify_one();
}

void WorkerPool::finish() {
  if (threads_.empty()) return;
  {
    std::lock_guard guard(state_->lock);
    state_->stopping = true;
  }
  state_->ready.notify_all();
  for (auto& thread : threads_) thread.join();
  threads_.clear();
}

void WorkerPool::work(const std::shared_ptr<State>& state) {
  while (true) {
    std::function<void()> call;
    {
      std::unique_lock guard(state->lock);
      state->ready.wait(guard, [&] { return state->stopping || !state->calls.empty(); });
      if (state->calls.empty()) return;  // stopping, and nothing left
      call = std::move(state->calls.front());
      state->calls.pop_front();
    }
    // The lock is released by now, so a long call blocks neither post() nor the other threads.
    call();
  }
}

}  // namespace dubloom
