/*
 * Runs one piece of local work at a time on its own thread and keeps a record per task that can be
 * read meanwhile. start claims the slot and hands the work to run on a new thread; run feeds the
 * work's reports into the record through update, then turns the outcome into a final message or an
 * error. The bridge lock covers the records, thread_lock_ the thread handle and active_. start
 * takes the bridge lock first and thread_lock_ inside it, while run never holds both.
 */
#include "bridge/job_runner.hpp"

#include "common/error.hpp"
#include "common/failure.hpp"
#include "common/identifier.hpp"
#include "platform/file_lock.hpp"

#include <system_error>

namespace dubloom::bridge {

namespace {

const char* const JOB_RUNNING = "已有本地文件处理正在进行，请等待完成";
const char* const JOB_DONE = "本地操作完成，正在同步服务端";
const char* const ELSEWHERE = "该任务的本地文件正由另一个 DubLoom 窗口处理，请等待其完成";

Json optional_json(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

}  // namespace

// Unset progress and error are written as null, but an unset code is left out altogether.
Json JobRecord::to_json() const {
  Json out;
  out["running"] = running;
  out["message"] = message;
  out["progress"] = progress ? Json(*progress) : Json(nullptr);
  out["error"] = optional_json(error);
  if (code) out["code"] = *code;
  return out;
}

JobRunner::JobRunner(std::recursive_mutex& bridge_lock, Logger log) : bridge_lock_(bridge_lock), log_(std::move(log)) {}

// wait returns once active_ is zero, but the thread may still be returning then, so it is joined
// as well: destroying a joinable std::thread ends the program.
JobRunner::~JobRunner() {
  close();
  wait();
  std::lock_guard<std::mutex> guard(thread_lock_);
  if (thread_.joinable()) thread_.join();
}

bool JobRunner::workspace_busy(const std::filesystem::path& workspace_lock) {
  try {
    // The zero wait makes this a probe: null means the lock is held. A lock it does get is a
    // temporary, released at the end of the statement.
    return platform::lock_file(workspace_lock, std::chrono::milliseconds(0)) == nullptr;
  } catch (const std::system_error&) {
    return false;
  }
}

Json JobRunner::start(const std::string& task_id, Work work, const std::filesystem::path& workspace_lock,
                      JobNotice notice) {
  const auto id = identifier(task_id);
  std::lock_guard<std::recursive_mutex> lock(bridge_lock_);
  if (any_running()) throw ClientError(JOB_RUNNING);
  std::unique_ptr<platform::FileLock> held;
  if (!workspace_lock.empty()) {
    // Taken before the record is replaced, so a start that fails here leaves the task's earlier
    // record and running_ as they were.
    held = platform::lock_file(workspace_lock, WORKSPACE_LOCK_WAIT);
    if (!held) throw ClientError(ELSEWHERE);
  }
  records_[id] = JobRecord{};
  ++running_;
  // The last job's thread has set its record's "running" false under the bridge lock, so it
  // is at its very end; it takes only thread_lock_ from there on.
  std::thread finished;
  {
    // The handle is moved out under thread_lock_ but joined after its release, because the old
    // thread needs that lock to lower active_; joining inside would deadlock. Raising active_ here
    // makes wait count the new job already.
    std::lock_guard<std::mutex> guard(thread_lock_);
    finished = std::move(thread_);
    ++active_;
  }
  if (finished.joinable()) finished.join();
  std::lock_guard<std::mutex> guard(thread_lock_);
  thread_ = std::thread([this, id, work = std::move(work), held = std::move(held), notice = std::move(notice)]() mutable {
    run(id, work, std::move(held), notice);
  });
  Json accepted;
  accepted["accepted"] = true;
  return accepted;
}

void JobRunner::update(const std::string& task_id, const std::function<void(JobRecord&)>& change) {
  std::lock_guard<std::recursive_mutex> lock(bridge_lock_);
  auto it = records_.find(task_id);
  // When forget or clear has removed the record of a running job, its later reports are dropped
  // and bring no record back.
  if (it != records_.end()) change(it->second);
}

void JobRunner::run(const std::string& id, const Work& work, std::unique_ptr<platform::FileLock> held,
                    const JobNotice& notice) {
  const Report report = [this, &id](const std::string& message, std::optional<int> percent) {
    if (closing_) throw Closing();
    update(id, [&](JobRecord& record) {
      record.message = message;
      record.progress = percent;
    });
  };
  try {
    auto message = work(report);
    update(id, [&](JobRecord& record) {
      record.message = message && !message->empty() ? *message : std::string(JOB_DONE);
      record.progress = 100;
    });
  } catch (const ClientError& e) {
    update(id, [&](JobRecord& record) {
      record.error = e.message();
      record.code = e.code();
    });
    // The user sees the error's own message, so the log gets an entry only when there is a cause
    // behind it.
    if (!e.cause().empty()) log_("job " + id, std::current_exception());
  } catch (...) {
    // Closing, thrown by a report, ends here too, as it is no ClientError. The last message names
    // the stage: after "正在合成视频" the error begins "正在合成视频失败（".
    const auto failed = std::current_exception();
    const auto kind = failure_kind(failed);
    std::string stage;
    update(id, [&](JobRecord& record) {
      stage = record.message;
      record.error = stage + "失败（" + kind + "），请刷新任务后重试";
      record.code = "LOCAL_ERROR";
    });
    log_("job " + id + " " + stage, failed);
  }
  held.reset();  // the workspace is free before the record says the job has ended
  std::optional<JobRecord> ended;
  {
    // The record is copied in the locked block that ends the job, so the notifier works from the
    // copy, without the bridge lock.
    std::lock_guard<std::recursive_mutex> lock(bridge_lock_);
    auto it = records_.find(id);
    if (it != records_.end()) {
      it->second.running = false;
      ended = it->second;
    }
    --running_;
  }
  if (notifier_ && ended && !notice.task.empty() && !closing_) {
    if (ended->error) notifier_("本地处理失败", notice.task + "：" + *ended->error);
    else if (!notice.finished.empty()) notifier_(notice.finished, notice.task + "：" + notice.text);
  }
  // Notifying under the lock keeps the destructor from leaving its wait and destroying
  // thread_done_ during the call.
  std::lock_guard<std::mutex> guard(thread_lock_);
  --active_;
  thread_done_.notify_all();
}

std::optional<JobRecord> JobRunner::record(const std::string& task_id) const {
  std::lock_guard<std::recursive_mutex> lock(bridge_lock_);
  auto it = records_.find(task_id);
  if (it == records_.end()) return std::nullopt;
  return it->second;
}

Json JobRunner::record_json(const std::string& task_id) const {
  const auto found = record(identifier(task_id));
  return found ? found->to_json() : Json::object();
}

bool JobRunner::any_running() const {
  std::lock_guard<std::recursive_mutex> lock(bridge_lock_);
  // running_ still counts a job whose record clear has erased, which the records alone would miss.
  if (running_.load() > 0) return true;
  for (const auto& [key, record] : records_)
    if (record.running) return true;
  return false;
}

bool JobRunner::running(const std::string& task_id) const {
  std::lock_guard<std::recursive_mutex> lock(bridge_lock_);
  auto it = records_.find(task_id);
  return it != records_.end() && it->second.running;
}

void JobRunner::forget(const std::string& task_id) {
  std::lock_guard<std::recursive_mutex> lock(bridge_lock_);
  records_.erase(task_id);
}

void JobRunner::clear() {
  std::lock_guard<std::recursive_mutex> lock(bridge_lock_);
  records_.clear();
}

void JobRunner::wait() {
  std::unique_lock<std::mutex> guard(thread_lock_);
  thread_done_.wait(guard, [this] { return active_ == 0; });
}

}  // namespace dubloom::bridge
