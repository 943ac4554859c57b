/*
 * Gathers the facts sent with an upload, judges disk space and video length, and runs ordered
 * parallel downloads. The first three are plain functions without state. fetch_in_order shares one
 * locked table between its workers, which claim indexes and record outcomes, and the calling
 * thread, which walks the table in list order.
 */
#include "bridge/local_steps.hpp"

#include "audio_activity/activity.hpp"
#include "media/media.hpp"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace dubloom::bridge {

Json artifact_facts(const std::filesystem::path& path, const std::string& artifact) {
  Json facts = media::upload_info(path);
  if (artifact == "vocals") {
    // Each interval becomes a two-element array [start, end]; a file without any gives an empty
    // list, not a missing member.
    Json intervals = Json::array();
    for (const auto& [start, end] : audio_activity::analyze(path)) intervals.push_back(Json::array({start, end}));
    facts["speech_activity"] = std::move(intervals);
  }
  return facts;
}

bool enough_space(std::uintmax_t available, double duration) {
  // The fixed minimum decides up to 100 seconds: 60 s would need 62914560 bytes, so 104857600
  // applies, while 600 s needs 629145600. Exactly the needed amount is enough.
  const double per_second = duration * static_cast<double>(SPACE_PER_SECOND);
  const double needed = std::max(static_cast<double>(LEAST_FREE_SPACE), per_second);
  return static_cast<double>(available) >= needed;
}

bool duration_accepted(double actual, double expected) {
  // The one-second floor holds up to an expected 50 s; at 600 s the tolerance is 12 s. A NaN
  // duration fails the comparison and is refused.
  return std::fabs(actual - expected) <= std::max(1.0, expected * 0.02);
}

void fetch_in_order(std::size_t count, unsigned workers, const std::function<void(std::size_t)>& fetch,
                    const std::function<void(std::size_t)>& done, const std::atomic<bool>* stop) {
  enum class State { waiting, fetching, fetched, failed };
  struct Shared {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<State> states;
    std::vector<std::exception_ptr> failures;
    std::size_t next = 0;
    bool halted = false;  // a failure was seen, or the caller gave up
    unsigned active = 0;  // workers still running
  } shared;
  shared.states.assign(count, State::waiting);
  shared.failures.resize(count);

  auto worker = [&] {
    for (;;) {
      std::size_t index;
      {
        std::lock_guard<std::mutex> guard(shared.lock);
        // Stop is tested under the same lock as the claim, so once one worker sees it, no other
        // claims an index. The fetch itself runs unlocked.
        if (stop && stop->load()) shared.halted = true;
        if (shared.halted || shared.next >= count) break;
        index = shared.next++;
        shared.states[index] = State::fetching;
      }
      std::exception_ptr failure;
      try {
        fetch(index);
      } catch (...) {
        failure = std::current_exception();
      }
      std::lock_guard<std::mutex> guard(shared.lock);
      shared.states[index] = failure ? State::failed : State::fetched;
      shared.failures[index] = failure;
      if (failure) shared.halted = true;
      shared.changed.notify_all();
    }
    std::lock_guard<std::mutex> guard(shared.lock);
    --shared.active;
    shared.changed.notify_all();
  };

  // Zero workers count as one, and there are never more threads than items; an empty list starts
  // none and returns at once.
  const unsigned threads = static_cast<unsigned>(std::min<std::size_t>(std::max(1u, workers), count));
  std::vector<std::thread> pool;
  // Set before the first thread starts, since a worker may reach its decrement immediately.
  shared.active = threads;
  for (unsigned i = 0; i < threads; ++i) pool.emplace_back(worker);
  // Whatever ends the loop below, the workers are stopped and waited for first.
  struct Join {
    Shared& shared;
    std::vector<std::thread>& pool;
    // done may throw, and the threads must be joined before pool and shared are destroyed. Being
    // declared last, this object is destroyed first.
    ~Join() {
      {
        std::lock_guard<std::mutex> guard(shared.lock);
        shared.halted = true;
      }
      for (auto& thread : pool) thread.join();
    }
  } join{shared, pool};

  std::exception_ptr first;
  for (std::size_t i = 0; i < count; ++i) {
    {
      std::unique_lock<std::mutex> guard(shared.lock);
      // A waiting item with no worker left will never be fetched, so it ends the wait too.
      shared.changed.wait(guard, [&] {
        return shared.states[i] == State::fetched || shared.states[i] == State::failed ||
               (shared.states[i] == State::waiting && shared.active == 0);
      });
      if (shared.states[i] != State::fetched) {
        // Failed, or never begun because of an earlier-seen failure or the stop: the first
        // failure in list order is what ends it, once the fetches under way are done.
        shared.halted = true;
        shared.changed.wait(guard, [&] { return shared.active == 0; });
        // If item 4 fails first and item 2 after it, the walk stops at 2 and rethrows 2's failure.
        // After a stop there may be none, and first stays null.
        for (std::size_t k = i; k < count && !first; ++k) first = shared.failures[k];
        break;
      }
    }
    done(i);
  }
  if (first) std::rethrow_exception(first);
  if (stop && stop->load()) {
    std::lock_guard<std::mutex> guard(shared.lock);
    // A stop that comes after the last fetch is no failure: the call then returns normally.
    for (auto state : shared.states)
      if (state != State::fetched) throw std::runtime_error("stopped before every file was fetched");
  }
}

}  // namespace dubloom::bridge
