/*
 * Runs the cloud steps of tasks on a pool of threads. enqueue() queues a task id and step id,
 * loop() takes them off, and run() reloads the task, does the work outside the store's lock and
 * merges the outcome in one update(). The queue lives only in memory; the stored status 1 is what
 * survives a restart, and resume() refills the queue from it. mutex_ guards the queue and the
 * stopping flag.
 */
#include "worker.hpp"

#include "steps.hpp"
#include "tasks.hpp"

#include <chrono>
#include <filesystem>

namespace dubloom::cloud {

namespace {

// The result of an earlier step of the task, or an empty object.
Json result_of(const Json& task, const char* endpoint) {
  for (const auto& step : task["children"]) {
    if (step["endpoint"] == endpoint && step["result"].is_object()) return step["result"];
  }
  return Json::object();
}

// Returns the fields that run() merges into the step's result; an exception marks the step as
// failed with its message.
Json execute(Cloud& cloud, const std::string& task_id, const Json& task, const Json& step, const Json& data) {
  const std::string endpoint = step["endpoint"].get<std::string>();
  const std::string run = step["result"]["client_run_id"].get<std::string>();
  if (endpoint == "recognition") {
    return {{"units", recognize(data["materials"], data["speech_activity"])}};
  }
  if (endpoint == "translation") {
    // Each step takes its input from the stored result of the one before; a missing result gives
    // an empty list.
    Json units = result_of(task, "recognition").value("units", Json::array());
    return {{"units", translate(units, task["target_language"].get<std::string>())},
            {"target_language", task["target_language"]}};
  }
  if (endpoint == "speech") {
    Json units = result_of(task, "translation").value("units", Json::array());
    Synthesis synthesis;
    synthesis.espeak = cloud.settings.espeak;
    // The run id in the path keeps the clips of different runs of a step apart.
    synthesis.scratch = cloud.settings.data / "work" / task_id / run;
    synthesis.has_clip = [&](const std::string& key) { return !key.empty() && cloud.objects.has_object(BUCKET, key); };
    synthesis.store_clip = [&](std::size_t index, const std::filesystem::path& clip) {
      // The key also carries the run id, so a new run does not overwrite clips that segments kept
      // from an earlier run still refer to.
      std::string key = "tasks/" + task_id + "/speech/" + run + "/" + std::to_string(index) + ".wav";
      auto path = cloud.objects.object_path(BUCKET, key);
      std::filesystem::create_directories(path.parent_path());
      // A rename moves the clip without copying it, which needs the work directory and the object
      // store on the same filesystem.
      std::filesystem::rename(clip, path);
      record_object(cloud, key);
      return key;
    };
    // The segments of the earlier run let synthesize() keep clips whose input has not changed.
    Json segments = synthesize(synthesis, units, task["target_language"].get<std::string>(), data["speech_activity"],
                               step["result"].value("segments", Json()));
    std::filesystem::remove_all(synthesis.scratch);
    return {{"segments", segments}};
  }
  if (endpoint == "subtitle-alignment") {
    Json segments = result_of(task, "speech").value("segments", Json::array());
    return align(segments, task["duration"].get<double>(), task.value("timing_version", cloud.settings.timing_version));
  }
  // A cloud step without work of its own here completes at once.
  return Json::object();
}

}  // namespace

Worker::Worker(Cloud& cloud, int threads) : cloud_(cloud) {
  for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { loop(); });
}

Worker::~Worker() { stop(); }

void Worker::enqueue(const std::string& task_id, const std::string& child_id) {
  {
    std::lock_guard lock(mutex_);
    queue_.emplace_back(task_id, child_id);
  }
  wake_.notify_one();
}

void Worker::resume() {
  for (auto& [id, task] : cloud_.store.list("task")) {
    if (task["deleted"] == true) continue;
    for (const auto& step : task["children"]) {
      // Status 1 marks steps that were queued or running when the process ended; they run again
      // from the beginning.
      if (step["executor"] == "cloud" && step["task_status"] == 1) enqueue(id, step["child_id"].get<std::string>());
    }
  }
}

// A step already executing is waited for, not interrupted. Calling this again, as the destructor
// does, is harmless because threads_ is then empty.
void Worker::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (auto& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
  threads_.clear();
}

void Worker::loop() {
  for (;;) {
    std::pair<std::string, std::string> next;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      // Stopping takes precedence over queued entries; their steps stay at status 1 in the store
      // for resume().
      if (stopping_) return;
      next = queue_.front();
      queue_.pop_front();
    }
    try {
      // run() records a step's own failure itself. What arrives here is the rest, such as a store
      // error, which must not end the thread.
      run(next.first, next.second);
    } catch (const std::exception& error) {
      log("step " + next.second + " of task " + next.first + " could not run: " + error.what());
    }
  }
}

void Worker::run(const std::string& task_id, const std::string& child_id) {
  auto task = cloud_.store.get("task", task_id);
  auto data = cloud_.store.get("task_data", task_id);
  // The entry may have waited in the queue, so the task and step are checked again before any
  // work.
  if (!task || !data || (*task)["deleted"] == true) return;
  Json* step = find_step(*task, child_id);
  if (!step || (*step)["task_status"] != 1 || (*step)["executor"] != "cloud") return;
  const std::string endpoint = (*step)["endpoint"].get<std::string>();
  // Remembered to recognise, once the work is done, whether the step still belongs to this run.
  const Json run = (*step)["result"]["client_run_id"];

  auto fault = cloud_.faults.take("step:" + endpoint);
  if (fault && fault->action == "slow") {
    // A long-running step: a stop meanwhile leaves it in progress, to be resumed at the next start.
    auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(fault->delay_seconds);
    std::unique_lock lock(mutex_);
    if (wake_.wait_until(lock, until, [this] { return stopping_; })) return;
    // With the delay over, the step goes on as if there had been no fault.
    fault.reset();
  }
  Json fields;
  std::string failure;
  bool uncertain = false;
  try {
    // An "uncertain" fault lets the work run and changes only how the outcome is recorded; any
    // other action left here fails the step before it starts.
    if (fault && fault->action != "uncertain") throw StepFailure(fault->message);
    fields = execute(cloud_, task_id, *task, *step, *data);
    uncertain = fault.has_value();
  } catch (const std::exception& error) {
    failure = error.what();
  }

  // The record is read anew because the task may have changed during the work. Only this step and
  // the task's status are altered.
  cloud_.store.update("task", task_id, [&](std::optional<Json>& current) {
    if (!current || (*current)["deleted"] == true) return false;
    Json* target = find_step(*current, child_id);
    // A step re-run meanwhile (or deleted) keeps the newer run's state.
    if (!target || (*target)["task_status"] != 1 || (*target)["result"]["client_run_id"] != run) return false;
    Json result = (*target)["result"];
    // Merging keeps entries such as client_run_id. After a failure fields is null and the loop
    // does nothing, so the previous result stays.
    for (auto& [name, value] : fields.items()) result[name] = value;
    (*target)["result"] = result;
    if (!failure.empty()) {
      (*target)["task_status"] = 3;
      (*target)["error"] = failure;
      (*target)["execution"] = {{"retry_allowed", true}, {"retry_requires_confirmation", false}, {"needs_attention", false}};
    } else if (uncertain) {
      (*target)["task_status"] = 3;
      (*target)["error"] = "部分请求结果不确定，请确认后重试未完成部分";
      (*target)["execution"] = {{"retry_allowed", true}, {"retry_requires_confirmation", true}, {"needs_attention", true}};
    } else {
      (*target)["task_status"] = 2;
    }
    settle_task(*current);
    return true;
  });
  log("task " + task_id + " step " + endpoint + (failure.empty() ? (uncertain ? " uncertain" : " completed") : " failed: " + failure));
}

}  // namespace dubloom::cloud
