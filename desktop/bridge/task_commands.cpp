// Choosing the source video, creating the task, the task status the page polls, the target
// language and the notices about cloud and local steps.
#include "bridge/bridge.hpp"
#include "bridge/commands.hpp"

#include "audio_recovery/recovery.hpp"
#include "common/identifier.hpp"
#include "common/text.hpp"
#include "media/media.hpp"
#include "platform/files.hpp"
#include "subtitles/subtitles.hpp"

#include <stdexcept>
#include <system_error>

namespace dubloom::bridge {

namespace fs = std::filesystem;

namespace {

const char* const RESELECT = "请重新选择视频";
constexpr double LONGEST_VIDEO = 43200;  // seconds

// The first step of the task with this endpoint, or null.
const Json* first_step(const Json& task, std::string_view endpoint) {
  if (!task.is_object()) return nullptr;
  auto children = task.find("children");
  if (children == task.end() || !children->is_array()) return nullptr;
  for (const auto& child : *children)
    if (child.is_object() && child.value("endpoint", Json()) == Json(std::string(endpoint))) return &child;
  return nullptr;
}

// The step's audio-prepare sibling, which names the task's video-level requests.
const Json& audio_prepare_step(const Json& task) {
  const Json* step = first_step(task, "audio-prepare");
  if (!step) throw std::invalid_argument("the task has no audio-prepare step");
  return *step;
}

std::string step_id(const Json& step) { return identifier(step.value("child_id", Json())); }

// The step's current run id as the service sent it, or null.
Json run_id(const Json& step) {
  const Json result = step.value("result", Json());
  if (!result.is_object()) return nullptr;
  return result.value("client_run_id", Json());
}

bool has_stream(const Json& document, const char* type) {
  if (!document.is_object() || !document.contains("streams") || !document["streams"].is_array()) return false;
  for (const auto& stream : document["streams"])
    if (stream.is_object() && stream.value("codec_type", Json()) == Json(type)) return true;
  return false;
}

}  // namespace

Json Bridge::select_video() {
  platform::Window* window;
  {
    std::lock_guard<std::mutex> guard(state_lock_);
    window = _window;
  }
  if (!window) throw std::logic_error("no window for the open dialog");
  const auto chosen = window->open_file(
      "选择视频", {{"视频 (*.mp4;*.mov;*.mkv;*.avi;*.webm;*.m4v)", {"*.mp4", "*.mov", "*.mkv", "*.avi", "*.webm", "*.m4v"}}});
  if (!chosen) return nullptr;
  const fs::path path = fs::absolute(*chosen);
  _outside_workspace(path);
  // A pipe would hold the probe until it times out; a link may be changed behind our back.
  try {
    platform::check_regular_file(path);
  } catch (const std::system_error&) {
    throw ClientError("所选项目不是普通的视频文件，请选择视频文件本身");
  }
  const auto [document, duration] = media::probe(path);
  if (!has_stream(document, "audio") || !has_stream(document, "video")) throw ClientError("视频必须同时包含画面和音轨");
  if (duration > LONGEST_VIDEO) throw ClientError("视频时长不能超过12小时");
  const auto bytes = fs::file_size(path);
  const std::string handle = fresh_identifier();
  {
    std::lock_guard<std::mutex> guard(state_lock_);
    _files[handle] = path;
  }
  Json out;
  out["handle"] = handle;
  out["title"] = path.filename().string();
  out["duration"] = duration;
  out["bytes"] = bytes;
  return out;
}

Json Bridge::create_task(const Json& handle, const Json& task_id, const Json& language) {
  if (!language.is_string() || strip(language.get_ref<const std::string&>()).empty())
    throw ClientError("请选择目标语言");
  fs::path path;
  {
    std::lock_guard<std::mutex> guard(state_lock_);
    auto it = handle.is_string() ? _files.find(handle.get<std::string>()) : _files.end();
    if (it == _files.end()) throw ClientError(RESELECT);
    path = it->second;
  }
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) throw ClientError(RESELECT);
  const std::string id = identifier(task_id);
  const auto probed = media::probe(path);
  Json manifest = subtitles::detect(path, probed.first);
  Json body;
  body["title"] = path.filename().string();
  body["target_language"] = language;
  Json created = api()->call("POST", "/v1/tasks", id, "", &body);
  {
    std::lock_guard<std::mutex> guard(state_lock_);
    _materials[id] = std::move(manifest);
    _files[id] = path;
  }
  switch_on_automation(id);
  return created;
}

void Bridge::switch_on_automation(const std::string& task_id) { _enable_auto(task_id); }

Json Bridge::task(const Json& task_id) {
  std::lock_guard<std::recursive_mutex> lock(_lock);
  const std::string id = identifier(task_id);
  auto client = api();
  Json record = client->task(id);
  const Json& prepare = audio_prepare_step(record);
  Json info = client->call("GET", "/v1/tasks/" + id + "/video-info", id, step_id(prepare));
  Json profile = client->call("GET", "/v1/user/profile");
  {
    std::lock_guard<std::mutex> guard(state_lock_);
    _profile = profile;
  }
  Json job = job_record(id);
  std::optional<std::string> run;
  if (const Json* composition = first_step(record, "composition")) {
    const Json value = run_id(*composition);
    if (!value.is_null()) run = identifier(value);
  }
  const fs::path workspace = _directory(Json(id), false);
  std::error_code ec;
  bool local_result = run && fs::is_regular_file(workspace / (*run + ".mp4"), ec);
  if (!local_result) {
    std::optional<fs::path> saved;
    {
      std::lock_guard<std::mutex> guard(state_lock_);
      if (auto it = _saved.find(id); it != _saved.end()) saved = it->second;
    }
    local_result = saved && fs::is_regular_file(*saved, ec);
  }
  Json report = audio_recovery::read_report(workspace);
  Json automation;
  if (auto it = _auto.find(id); it != _auto.end()) automation = it->second;
  else automation["enabled"] = false;
  Json out;
  out["task"] = std::move(record);
  out["info"] = std::move(info);
  out["job"] = std::move(job);
  out["audio_recovery"] = std::move(report);
  out["profile"] = std::move(profile);
  out["local_result"] = local_result;
  out["automation"] = std::move(automation);
  return out;
}

Json Bridge::set_language(const Json& task_id, const Json& language) {
  const std::string id = identifier(task_id);
  auto client = api();
  const Json record = client->task(id);
  Json body;
  body["target_language"] = language;
  return client->call("PUT", "/v1/tasks/" + id + "/target-language", id, step_id(audio_prepare_step(record)), &body);
}

Json Bridge::start_step(const Json& task_id, const Json& step) {
  const auto [record, child] = _child(task_id, step);
  if (child.value("executor", Json()) == Json("client")) throw ClientError("该步骤需要本地文件处理");
  return api()->start(identifier(task_id), child);
}

Json Bridge::reserve(const Json& task_id, const Json& step) {
  const auto [record, child] = _child(task_id, step);
  Json body;
  body["upload_id"] = run_id(child);
  const std::string id = identifier(task_id);
  return api()->call("POST", "/v1/tasks/" + id + "/reserve", id, identifier(step), &body);
}

Json Bridge::fail_local(const Json& task_id, const Json& step) {
  const std::string id = identifier(task_id);
  if (task_job_running(id)) throw ClientError("请等待本地操作结束");
  const auto [record, child] = _child(task_id, step);
  Json body;
  body["upload_id"] = run_id(child);
  return api()->child_call(id, identifier(step), "client-failed", &body);
}

namespace commands {
Json select_video(Bridge& bridge, const Json&) { return bridge.select_video(); }
Json create_task(Bridge& bridge, const Json& args) {
  return bridge.create_task(args[0], args[1], args.size() > 2 ? args[2] : Json(nullptr));
}
Json task(Bridge& bridge, const Json& args) { return bridge.task(args[0]); }
Json set_language(Bridge& bridge, const Json& args) { return bridge.set_language(args[0], args[1]); }
Json start_step(Bridge& bridge, const Json& args) { return bridge.start_step(args[0], args[1]); }
Json reserve(Bridge& bridge, const Json& args) { return bridge.reserve(args[0], args[1]); }
Json fail_local(Bridge& bridge, const Json& args) { return bridge.fail_local(args[0], args[1]); }
}  // namespace commands

}  // namespace dubloom::bridge
