// Choosing the source video, creating the task, the task status the page polls, the target
// language and the notices about cloud and local steps.
#include "bridge/bridge.hpp"
#include "common/failure.hpp"
#include "bridge/commands.hpp"

#include "audio_recovery/recovery.hpp"
#include "common/identifier.hpp"
#include "common/text.hpp"
#include "media/media.hpp"
#include "platform/files.hpp"
#include "platform/window.hpp"
#include "subtitles/subtitles.hpp"

#include <stdexcept>
#include <system_error>

namespace dubloom::bridge::commands {

namespace fs = std::filesystem;

namespace {

const char* const RESELECT = "请重新选择视频";
// 12 hours at 3600 seconds each; the test is strict, so a video of exactly 43200 seconds is
// accepted.
constexpr double LONGEST_VIDEO = 43200;  // seconds

// The task's audio-prepare step, which names the task's video-level requests.
std::string audio_prepare_id(const api::TaskRecord& task) {
  const auto step = task.find(api::StepKind::audio_prepare);
  if (!step) throw std::invalid_argument("the task has no audio-prepare step");
  return identifier(step->json().value("child_id", Json()));
}

bool has_stream(const Json& document, const char* type) {
  // A probe document of another shape answers false instead of throwing, so select_video refuses
  // it as lacking picture or sound.
  if (!document.is_object() || !document.contains("streams") || !document["streams"].is_array()) return false;
  for (const auto& stream : document["streams"])
    if (stream.is_object() && stream.value("codec_type", Json()) == Json(type)) return true;
  return false;
}

// For each step, in the task's order: whether this client does its work, and the command
// that starts it. The page takes both from here instead of deriving them from the record.
Json step_commands(const api::TaskRecord& task) {
  Json out = Json::object();
  for (const api::Step& step : task.identified_steps()) {
    Json entry;
    entry["local"] = step.runs_locally();
    entry["command"] = step_command(step);
    // The key is the step's child_id, so each step from identified_steps must carry it as a
    // string; get throws on another type.
    out[step.json()["child_id"].get<std::string>()] = std::move(entry);
  }
  return out;
}

}  // namespace

// Reads the record from the cloud on each call, not from an earlier poll. Both ids are validated
// before that request, and a deleted task is refused before its steps are searched.
TaskStep task_step(Context& context, const Json& task_id, const Json& step_id) {
  const auto task = identifier(task_id);
  const auto step = identifier(step_id);
  api::TaskRecord record = context.user.api()->task_record(task);
  if (record.deleted()) throw ClientError("任务已删除");
  const auto found = record.find(step);
  if (!found) throw ClientError("子任务不存在");
  // Copied before the record is moved into the result, so the child does not depend on where the
  // found step keeps its data.
  Json child = found->json();
  return {std::move(record), std::move(child)};
}

// Hands the page a handle for the chosen file, which create_task later turns back into the path.
// The file is stored only after the checks have passed, so a refused one leaves no entry.
Json select_video(Context& context, const Json&) {
  platform::Window* window = context.window();
  if (!window) throw std::logic_error("no window for the open dialog");
  const auto chosen = window->open_file(
      "选择视频", {{"视频 (*.mp4;*.mov;*.mkv;*.avi;*.webm;*.m4v)", {"*.mp4", "*.mov", "*.mkv", "*.avi", "*.webm", "*.m4v"}}});
  if (!chosen) return nullptr;
  const fs::path path = fs::absolute(*chosen);
  Workspace::check_outside(path);
  // A pipe would hold the probe until it times out; a link may be changed behind our back.
  try {
    platform::check_regular_file(path);
  } catch (const std::system_error&) {
    throw ClientError("所选项目不是普通的视频文件，请选择视频文件本身", "CLIENT_ERROR",
                      failure_cause(std::current_exception()));
  }
  // The page did not see which file the dialog gave: a refusal names it.
  std::pair<Json, double> probed;
  try {
    probed = media::probe(path);
  } catch (const ClientError& e) {
    // Only the general code gets the file name added; an error with a code of its own passes
    // unchanged.
    if (e.code() != "CLIENT_ERROR") throw;
    throw ClientError(e.message() + "（" + path_text(path.filename()) + "）", e.code(), e.cause());
  }
  const auto& [document, duration] = probed;
  if (!has_stream(document, "audio") || !has_stream(document, "video")) throw ClientError("视频必须同时包含画面和音轨");
  if (duration > LONGEST_VIDEO) throw ClientError("视频时长不能超过12小时");
  const auto bytes = fs::file_size(path);
  const std::string handle = fresh_identifier();
  context.user.choose_file(handle, path);
  Json out;
  out["handle"] = handle;
  out["title"] = path_text(path.filename());
  out["duration"] = duration;
  out["bytes"] = bytes;
  return out;
}

Json create_task(Context& context, const Json& args) {
  const Json& handle = args[0];
  // Indexing a const Json array past its end is undefined, so the size is tested first; a missing
  // language becomes null and is refused below.
  const Json language = args.size() > 2 ? args[2] : Json(nullptr);
  if (!language.is_string() || strip(language.get_ref<const std::string&>()).empty())
    throw ClientError("请选择目标语言");
  const auto chosen = handle.is_string() ? context.user.chosen_file(handle.get<std::string>()) : std::nullopt;
  if (!chosen) throw ClientError(RESELECT);
  const fs::path path = *chosen;
  std::error_code ec;
  // The file may have gone since the dialog. The error_code overload makes that a plain false
  // rather than a filesystem exception.
  if (!fs::is_regular_file(path, ec)) throw ClientError(RESELECT);
  const std::string id = identifier(args[1]);
  // Probing and subtitle detection come before the cloud request, so a failure in either leaves no
  // task created.
  const auto probed = media::probe(path);
  Json manifest = subtitles::detect(path, probed.first);
  Json body;
  body["title"] = path_text(path.filename());
  body["target_language"] = language;
  // The manifest and source path are stored under the task's id only after this call succeeds, and
  // automation is enabled last, when both can be looked up.
  Json created = context.user.api()->create_task(id, body);
  context.user.set_material(id, std::move(manifest));
  context.user.choose_file(id, path);
  context.automation.enable(id);
  return created;
}

// Builds one answer from the cloud record, the job, the files on disk and the user state. The
// context lock is held through the cloud requests too, so other threads needing it wait.
Json task(Context& context, const Json& args) {
  std::lock_guard<std::recursive_mutex> lock(context.lock);
  const std::string id = identifier(args[0]);
  auto client = context.user.api();
  api::TaskRecord record = client->task_record(id);
  Json info = client->video_info(id, audio_prepare_id(record));
  Json profile = client->profile();
  // Stored before the folder is asked for, because Workspace::directory builds its path from the
  // stored profile.
  context.user.set_profile(profile);
  Json job = context.jobs.record_json(id);
  std::optional<std::string> run;
  if (const auto composition = record.find(api::StepKind::composition)) {
    const Json value = composition->run_id();
    // With no composition step or a null run id, run stays empty and only a saved copy can make
    // local_result true.
    if (!value.is_null()) run = identifier(value);
  }
  const TaskFolder folder = context.workspace.folder(Json(id), false);
  std::error_code ec;
  bool local_result = run && fs::is_regular_file(folder.result(*run), ec);
  if (!local_result) {
    const auto saved = context.user.saved(id);
    local_result = saved && fs::is_regular_file(*saved, ec);
  }
  Json report = audio_recovery::read_report(folder.path());
  Json out;
  out["task"] = record.json();
  out["info"] = std::move(info);
  out["job"] = std::move(job);
  out["audio_recovery"] = std::move(report);
  out["profile"] = std::move(profile);
  out["local_result"] = local_result;
  out["automation"] = context.automation.entry(id);
  out["step_commands"] = step_commands(record);
  // Where the finished video was saved, while the program runs (the page shows the place).
  const auto saved = context.user.saved(id);
  out["saved_path"] = saved ? Json(path_text(*saved)) : Json(nullptr);
  return out;
}

Json set_language(Context& context, const Json& args) {
  const std::string id = identifier(args[0]);
  auto client = context.user.api();
  const api::TaskRecord record = client->task_record(id);
  Json body;
  body["target_language"] = args[1];
  return client->set_target_language(id, audio_prepare_id(record), body);
}

Json start_step(Context& context, const Json& args) {
  const auto [record, child] = task_step(context, args[0], args[1]);
  if (api::Step(child).client_executor()) throw ClientError("该步骤需要本地文件处理");
  return context.user.api()->start(identifier(args[0]), child);
}

Json reserve(Context& context, const Json& args) {
  const auto [record, child] = task_step(context, args[0], args[1]);
  Json body;
  // The run id in the record just read serves as the upload id, here and in fail_local.
  body["upload_id"] = api::Step(child).run_id();
  return context.user.api()->reserve(identifier(args[0]), identifier(args[1]), body);
}

Json fail_local(Context& context, const Json& args) {
  const std::string id = identifier(args[0]);
  // Tested before the record is fetched: a step whose local work is still going must not be
  // reported as failed, and the refusal costs no request.
  if (context.jobs.running(id)) throw ClientError("请等待本地操作结束");
  const auto [record, child] = task_step(context, args[0], args[1]);
  Json body;
  body["upload_id"] = api::Step(child).run_id();
  return context.user.api()->client_failed(id, identifier(args[1]), body);
}

}  // namespace dubloom::bridge::commands
