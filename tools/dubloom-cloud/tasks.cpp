/*
 * Builds and inspects task records held as JSON. The fixed workflow seeds a new task's steps, the
 * find functions point into a record so that it can be edited in place, the settle functions
 * derive statuses from stored fields, and the views work on copies. A step's task_status is 0 when
 * not started, 1 in progress, 2 completed and 3 failed. Nothing here saves a record; that is left
 * to the caller.
 */
#include "tasks.hpp"

#include "common/identifier.hpp"

namespace dubloom::cloud {

// The order is significant: new_task() copies it into children, and step_view() takes a step's
// position there as what must be finished before it.
const std::vector<StepKind>& workflow() {
  static const std::vector<StepKind> steps = {
      {"audio-prepare", "音频准备", "client", false},
      {"audio-separation", "人声分离", "client", false},
      {"recognition", "语音识别", "cloud", false},
      {"translation", "翻译", "cloud", true},
      {"speech", "语音合成", "cloud", true},
      {"subtitle-alignment", "字幕对齐", "cloud", true},
      {"composition", "视频合成", "client", true},
  };
  return steps;
}

const Json& languages() {
  static const Json list = Json::parse(R"([
    {"code": "en", "name": "英语", "voice": "en-us"},
    {"code": "ja", "name": "日语", "voice": "ja"},
    {"code": "ko", "name": "韩语", "voice": "ko"},
    {"code": "fr", "name": "法语", "voice": "fr"},
    {"code": "de", "name": "德语", "voice": "de"},
    {"code": "es", "name": "西班牙语", "voice": "es"},
    {"code": "ru", "name": "俄语", "voice": "ru"},
    {"code": "zh", "name": "中文", "voice": "cmn"}
  ])");
  return list;
}

bool known_language(const Json& code) {
  // A null or other non-string code is simply unknown.
  if (!code.is_string()) return false;
  for (const auto& language : languages()) {
    if (language["code"] == code) return true;
  }
  return false;
}

Json new_task(const std::string& task_id, const std::string& title, const Json& target_language,
              int timing_version, double created_at) {
  Json children = Json::array();
  for (const auto& kind : workflow()) {
    children.push_back({{"child_id", fresh_identifier()},
                        {"endpoint", kind.endpoint},
                        {"name", kind.name},
                        {"executor", kind.executor},
                        {"task_status", 0},
                        {"can_start", false},
                        {"requires_target_language", kind.requires_target_language},
                        {"execution",
                         {{"retry_allowed", false}, {"retry_requires_confirmation", false}, {"needs_attention", false}}},
                        {"error", ""},
                        {"result", nullptr}});
  }
  // The initial status is the one settle_task() gives when every step is at 0. The false can_start
  // stored in each step is only a placeholder that step_view() replaces.
  return {{"task_id", task_id},
          {"title", title},
          {"target_language", target_language},
          {"status", "待处理"},
          {"created_at", created_at},
          {"duration", 0.0},
          {"timing_version", timing_version},
          {"deleted", false},
          {"can_continue", true},
          {"children", std::move(children)}};
}

// The pointer refers into task itself, so it is valid only while the children array is neither
// resized nor replaced.
Json* find_step(Json& task, const std::string& child_id) {
  for (auto& step : task["children"]) {
    if (step["child_id"] == child_id) return &step;
  }
  return nullptr;
}

Json* find_endpoint(Json& task, const std::string& endpoint) {
  for (auto& step : task["children"]) {
    if (step["endpoint"] == endpoint) return &step;
  }
  return nullptr;
}

// For example, "vocals" gives "vocals_key". These are the names settle_client_step() looks for in
// a result.
std::string result_key(const std::string& artifact) {
  return artifact == "source_audio" ? "audio_key" : artifact + "_key";
}

bool uploads_to(const std::string& endpoint, const std::string& artifact) {
  if (endpoint == "audio-prepare") {
    return artifact == "silent_video" || artifact == "source_audio" || artifact == "language_sample_0" ||
           artifact == "language_sample_1" || artifact == "language_sample_2";
  }
  if (endpoint == "audio-separation") return artifact == "vocals" || artifact == "background";
  return false;
}

namespace {

// An empty string counts as missing, and so does everything in a null result, which is what a new
// step starts with.
bool has_key(const Json& result, const std::string& name) {
  return result.is_object() && result.contains(name) && result[name].is_string() &&
         !result[name].get<std::string>().empty();
}

}  // namespace

void settle_client_step(Json& step) {
  // Only a step in progress can be completed here; one that has failed or not started stays as it
  // is.
  if (step["task_status"] != 1) return;
  const Json& result = step["result"];
  bool done = false;
  if (step["endpoint"] == "audio-prepare") {
    // The key checks come first, so a null result ends the expression before value(), which throws
    // on anything but an object.
    done = has_key(result, "silent_video_key") && has_key(result, "audio_key") &&
           has_key(result, "language_sample_0_key") && has_key(result, "language_sample_1_key") &&
           has_key(result, "language_sample_2_key") && result.value("language_samples", false) == true &&
           result.value("manifest_confirmed", false) == true;
  } else if (step["endpoint"] == "audio-separation") {
    done = has_key(result, "vocals_key") && has_key(result, "background_key");
  }
  if (done) step["task_status"] = 2;
}

void settle_task(Json& task) {
  // Deletion outranks whatever the steps say.
  if (task["deleted"] == true) {
    task["status"] = "已删除";
    return;
  }
  bool all_done = true;
  bool started = false;
  bool failed = false;
  for (const auto& step : task["children"]) {
    int status = step["task_status"].get<int>();
    all_done = all_done && status == 2;
    started = started || status != 0;
    failed = failed || status == 3;
  }
  // The first match wins: steps at 2, 3, 0 make the task failed although one is completed, and 2,
  // 0, 0 make it in progress.
  task["status"] = all_done ? "已完成" : failed ? "失败" : started ? "处理中" : "待处理";
}

Json step_view(const Json& task, const Json& step) {
  Json view = step;
  // A step may start once every earlier one is completed, while it is neither running nor done.
  bool earlier_done = true;
  for (const auto& other : task["children"]) {
    if (other["child_id"] == step["child_id"]) break;
    earlier_done = earlier_done && other["task_status"] == 2;
  }
  int status = step["task_status"].get<int>();
  // That leaves statuses 0 and 3, so a failed step can be started again. With steps at 2, 3, 0 the
  // second may start and the third may not.
  view["can_start"] = task["deleted"] != true && earlier_done && status != 1 && status != 2;
  return view;
}

Json task_view(const Json& task) {
  Json view = task;
  for (std::size_t i = 0; i < task["children"].size(); ++i) {
    // Each step is judged against the unchanged task, not against the view being filled.
    view["children"][i] = step_view(task, task["children"][i]);
  }
  return view;
}

}  // namespace dubloom::cloud
