// The finished video leaves the workspace by a verified move (output), its folder opens in
// the file manager, and a deleted task's local files are removed (cleanup).
#include "bridge/bridge.hpp"
#include "bridge/client_log.hpp"
#include "bridge/commands.hpp"

#include "cleanup/cleanup.hpp"
#include "common/failure.hpp"
#include "common/identifier.hpp"
#include "output/output.hpp"
#include "platform/file_manager.hpp"

namespace dubloom::bridge {

namespace fs = std::filesystem;

namespace {

const char* const NOT_READY = "成片尚未就绪";
const char* const RESULT_MISSING = "本机成片不存在，可能已另存为或被移动";

// The pointer refers into the given task, which must outlive it. A missing or malformed children
// list gives null, as does a list without a composition step.
const Json* composition_step(const Json& task) {
  if (!task.is_object() || !task.contains("children") || !task["children"].is_array()) return nullptr;
  for (const auto& child : task["children"])
    if (child.is_object() && child.value("endpoint", Json()) == Json("composition")) return &child;
  return nullptr;
}

}  // namespace

// Checks the task on the server, finds the local file, asks for a destination and hands the move
// to a job. The bridge lock is held throughout, including while the dialog is open, so commands
// that take it wait until the user answers.
Json Bridge::save_result(const Json& task_id) {
  std::lock_guard<std::recursive_mutex> lock(_lock);
  const std::string id = identifier(task_id);
  const Json record = api()->task(id);
  const Json* step = composition_step(record);
  if (record.value("deleted", Json(false)) == Json(true) || !step || step->value("task_status", Json()) != Json(2))
    throw ClientError(NOT_READY);
  if (any_job_running()) throw ClientError("请等待本地文件处理完成");
  const Json result = step->value("result", Json());
  // The run id becomes a file name below, so it passes through identifier first.
  const std::string run = identifier(result.is_object() ? result.value("client_run_id", Json()) : Json());

  std::optional<fs::path> saved;
  {
    std::lock_guard<std::mutex> guard(state_lock_);
    if (auto it = _saved.find(id); it != _saved.end()) saved = it->second;
  }
  // A result saved earlier is moved again from where it went, not from the task folder. After a
  // first save to a.mp4, a second save to b.mp4 has a.mp4 as its source.
  const fs::path source = saved ? *saved : _directory(Json(id), true) / (run + ".mp4");
  std::error_code ec;
  // symlink_status does not follow links, so a symbolic link is refused just like a missing file.
  // The error code keeps a failed lookup from throwing.
  if (fs::symlink_status(source, ec).type() != fs::file_type::regular) throw ClientError(RESULT_MISSING);

  platform::Window* window;
  {
    std::lock_guard<std::mutex> guard(state_lock_);
    window = _window;
  }
  if (!window) throw std::logic_error("no window for the save dialog");
  const Json title = record.value("title", Json());
  const auto chosen = window->save_file("另存为", output::suggested_name(title.is_string() ? title.get<std::string>() : ""),
                                        {{"MP4 视频 (*.mp4)", {"*.mp4"}}});
  // Cancelling is a normal reply, not an error, and starts no job.
  if (!chosen) {
    Json cancelled;
    cancelled["cancelled"] = true;
    return cancelled;
  }
  const fs::path destination = output::with_mp4_extension(fs::absolute(*chosen));
  // The check gets the final absolute path with its extension settled, which is the same path the
  // job moves to.
  _outside_workspace(destination);
  // The work captures its paths and id by value, so it does not depend on this call's locals.
  return _job(id, [this, id, source, destination](const Report& report) -> std::optional<std::string> {
    report("正在另存为，完成后删除原位置的成片", std::nullopt);
    output::move_result(source, destination);
    {
      std::lock_guard<std::mutex> guard(state_lock_);
      // Recorded only after the move has returned; if the move throws, the earlier location stays
      // on record.
      _saved[id] = destination;
    }
    return std::string("成片已另存为，原位置的成片已删除");
  });
}

Json Bridge::open_output(const Json& task_id) {
  std::lock_guard<std::recursive_mutex> lock(_lock);
  const std::string id = identifier(task_id);
  std::optional<fs::path> saved;
  {
    std::lock_guard<std::mutex> guard(state_lock_);
    if (auto it = _saved.find(id); it != _saved.end()) saved = it->second;
  }
  std::error_code ec;
  // If the saved file is gone from its recorded place, the task's own folder opens instead.
  const fs::path folder = saved && fs::is_regular_file(*saved, ec) ? saved->parent_path() : _directory(Json(id), true);
  platform::open_folder(folder);
  return nullptr;
}

// Deletes on the server first and locally second, so a refused server request leaves the local
// files untouched.
Json Bridge::delete_task(const Json& task_id) {
  std::lock_guard<std::recursive_mutex> lock(_lock);
  const std::string id = identifier(task_id);
  if (task_job_running(id)) throw ClientError("本地正在处理此任务，请等待结束后删除");
  const fs::path directory = _directory(Json(id), false);
  // Automation is switched off before the request and stays off even if the deletion then fails.
  if (auto it = _auto.find(id); it != _auto.end()) {
    it->second["enabled"] = false;
    it->second["message"] = "任务删除中，自动执行已停止";
  }
  Json reply = api()->call("DELETE", "/v1/tasks/" + id, id);
  try {
    // The protected paths are gathered while the maps still hold this task's source and saved
    // result; erasing the entries earlier would drop them from the list of files to keep.
    cleanup::remove_task_files(directory, protected_paths());
  } catch (...) {
    log_unexpected("delete_task clean-up", std::current_exception());
    // Throwing here skips the erasures below, so a repeated deletion still knows which files to
    // keep. The separate code tells this case from a failed server request.
    throw ClientError("服务端任务已删除，但本地文件清理未完成。请关闭占用文件的程序后再次确认删除；也可检查目录：" +
                          directory.string(),
                      "LOCAL_CLEANUP_FAILED");
  }
  {
    std::lock_guard<std::mutex> guard(state_lock_);
    _files.erase(id);
    _materials.erase(id);
    _saved.erase(id);
  }
  _jobs.erase(id);
  return reply;
}

namespace commands {
Json save_result(Bridge& bridge, const Json& args) { return bridge.save_result(args[0]); }
Json open_output(Bridge& bridge, const Json& args) { return bridge.open_output(args[0]); }
Json delete_task(Bridge& bridge, const Json& args) { return bridge.delete_task(args[0]); }
}  // namespace commands

}  // namespace dubloom::bridge
