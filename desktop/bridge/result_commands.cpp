// The finished video leaves the workspace by a verified move (output), its folder opens in
// the file manager, and a deleted task's local files are removed (cleanup).
#include "bridge/bridge.hpp"
#include "bridge/commands.hpp"

#include "cleanup/cleanup.hpp"
#include "common/identifier.hpp"
#include "common/text.hpp"
#include "output/output.hpp"
#include "platform/file_manager.hpp"
#include "platform/window.hpp"

namespace dubloom::bridge::commands {

namespace fs = std::filesystem;

namespace {

const char* const NOT_READY = "成片尚未就绪";
const char* const RESULT_MISSING = "本机成片不存在，可能已另存为或被移动";

}  // namespace

Json save_result(Context& context, const Json& args) {
  // Held until the job is claimed, so no other job can start between the test below and
  // jobs.start. The mutex is recursive, which lets start lock it again.
  std::lock_guard<std::recursive_mutex> lock(context.lock);
  const std::string id = identifier(args[0]);
  const api::TaskRecord record = context.user.api()->task_record(id);
  const auto step = record.find(api::StepKind::composition);
  if (record.deleted() || !step || step->status() != api::StepStatus::completed) throw ClientError(NOT_READY);
  // start would refuse as well, but testing here spares the user a dialog whose answer could not
  // be used.
  if (context.jobs.any_running()) throw ClientError("请等待本地文件处理完成");
  const std::string run = identifier(step->run_id());

  const auto saved = context.user.saved(id);
  // A video saved before is moved on from its last place; otherwise it is taken from the task
  // folder under the run's id.
  const fs::path source = saved ? *saved : context.workspace.folder(Json(id), true).result(run);
  std::error_code ec;
  // symlink_status does not follow links, so a link in the video's place is refused. With the
  // error code, a missing file gives another type instead of throwing.
  if (fs::symlink_status(source, ec).type() != fs::file_type::regular) throw ClientError(RESULT_MISSING);

  platform::Window* window = context.window();
  if (!window) throw std::logic_error("no window for the save dialog");
  const Json title = record.json().value("title", Json());
  const auto chosen = window->save_file("另存为", output::suggested_name(title.is_string() ? title.get<std::string>() : ""),
                                        {{"MP4 视频 (*.mp4)", {"*.mp4"}}});
  // Closing the dialog is no error: the reply has "cancelled" instead of "accepted", and no job is
  // started.
  if (!chosen) {
    Json cancelled;
    cancelled["cancelled"] = true;
    return cancelled;
  }
  // The path is made absolute and given its extension first, so the check sees the very path the
  // job will write to.
  const fs::path destination = output::with_mp4_extension(fs::absolute(*chosen));
  Workspace::check_outside(destination);
  UserState& user = context.user;
  // The work outlives this call, so the id and paths are copied, while user is a reference and
  // must outlast the job. No workspace lock or notice is passed, so the job ends without a desktop
  // notification.
  return context.jobs.start(id, [&user, id, source, destination](const Report& report) -> std::optional<std::string> {
    report("正在另存为，完成后删除原位置的成片", std::nullopt);
    output::move_result(source, destination);
    // Recorded only after the move has returned; if it throws, the earlier location stays on
    // record.
    user.set_saved(id, destination);
    return std::string("成片已另存为，原位置的成片已删除");
  });
}

Json open_output(Context& context, const Json& args) {
  std::lock_guard<std::recursive_mutex> lock(context.lock);
  const std::string id = identifier(args[0]);
  const auto saved = context.user.saved(id);
  std::error_code ec;
  // A saved video that has since gone, or cannot be examined, falls back to the task's directory.
  // The task record is not read here.
  const fs::path folder =
      saved && fs::is_regular_file(*saved, ec) ? saved->parent_path() : context.workspace.directory(Json(id), true);
  platform::open_folder(folder);
  return nullptr;
}

// Opens the finished video in the system's player: where it was saved, else in the task
// folder. Not under the bridge lock: it only reads.
Json play_result(Context& context, const Json& args) {
  const std::string id = identifier(args[0]);
  std::error_code ec;
  const auto regular = [&ec](const fs::path& path) { return fs::symlink_status(path, ec).type() == fs::file_type::regular; };
  std::optional<fs::path> file = context.user.saved(id);
  // A saved file that is still there plays without reading the task record; only the fallback
  // needs the completed step and its run id.
  if (!file || !regular(*file)) {
    const api::TaskRecord record = context.user.api()->task_record(id);
    const auto step = record.find(api::StepKind::composition);
    if (record.deleted() || !step || step->status() != api::StepStatus::completed) throw ClientError(NOT_READY);
    file = context.workspace.folder(Json(id), false).result(identifier(step->run_id()));
    if (!regular(*file)) throw ClientError(RESULT_MISSING);
  }
  platform::open_file(*file);
  return nullptr;
}

Json delete_task(Context& context, const Json& args) {
  std::lock_guard<std::recursive_mutex> lock(context.lock);
  const std::string id = identifier(args[0]);
  // Only this task's own job blocks the deletion; a job of another task may go on.
  if (context.jobs.running(id)) throw ClientError("本地正在处理此任务，请等待结束后删除");
  // The directory is resolved before anything is changed, so a failure here leaves automation and
  // the service's task alone.
  const fs::path directory = context.workspace.directory(Json(id), false);
  context.automation.switch_off(id, "任务删除中，自动执行已停止");
  // The service comes first: if it refuses, the exception leaves the local files in place, though
  // automation is already off.
  Json reply = context.user.api()->delete_task(id);
  try {
    cleanup::remove_task_files(directory, context.user.protected_paths());
  } catch (...) {
    // The original failure goes to the log, because the error thrown next carries only a message
    // and a code.
    context.log_unexpected("delete_task clean-up", std::current_exception());
    throw ClientError("服务端任务已删除，但本地文件清理未完成。请关闭占用文件的程序后再次确认删除；也可检查目录：" +
                          path_text(directory),
                      "LOCAL_CLEANUP_FAILED");
  }
  // Reached only after a complete clean-up, so a failed one keeps the user's entries and the job
  // record for another attempt.
  context.user.forget_task(id);
  context.jobs.forget(id);
  return reply;
}

}  // namespace dubloom::bridge::commands
