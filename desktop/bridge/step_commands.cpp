// The three steps that run on this machine: audio preparation, vocal separation and
// composition. Each command checks the step and starts the local job; the work reads the task
// afresh and does only what the service's record and the workspace do not already hold, so
// running a step again resumes it.
#include "bridge/bridge.hpp"
#include "bridge/commands.hpp"
#include "bridge/local_steps.hpp"

#include "common/identifier.hpp"
#include "common/text.hpp"
#include "composition/composition.hpp"
#include "media/media.hpp"
#include "platform/paths.hpp"
#include "separation/separate.hpp"
#include "subtitles/subtitles.hpp"
#include "upload/upload.hpp"

#include <filesystem>
#include <stdexcept>
#include <vector>

namespace dubloom::bridge::commands {

namespace fs = std::filesystem;
using api::StepKind;
using api::StepStatus;

namespace {

// Shared by prepare and compose for a step of another kind; separate_audio has a message of its
// own.
const char* const MISMATCH = "步骤不匹配";

// An object key of a step result: absent, null and empty all mean "not stored yet".
bool has_key(const Json& result, const std::string& name) {
  // The order matters: operator[] on a const object needs the key to exist, and get_ref throws on
  // a value that is not a string.
  return result.contains(name) && result[name].is_string() && !result[name].get_ref<const std::string&>().empty();
}

// The step as the work goes on with it: started unless it is in progress already, and the
// run id of its current run.
struct Started {
  // The jobs overwrite their copy of this through take_result as uploads add keys.
  Json result;
  // Names the run in uploads and confirmations, and in the local separation folder and the
  // finished video's file name.
  std::string run;
};

Started begin(const api::API& client, const std::string& task_id, const api::Step& step) {
  Started out;
  if (step.status() != StepStatus::in_progress) out.result = api::Step(client.start(task_id, step.json())).result();
  else out.result = step.result();
  // A result without a run id is a malformed reply (an unexpected failure, not the user's).
  out.run = identifier(out.result.at("client_run_id"));
  return out;
}

// Takes the reply's "result" as the current result when it has one.
void take_result(Json& result, const Json& reply) {
  // A reply without an object result leaves the old one in place, so keys known before it still
  // count as stored.
  if (reply.is_object() && reply.contains("result") && reply["result"].is_object()) result = reply["result"];
}

// Uploads the artifact with the media facts of its file.
Json upload_file(const api::API& client, const std::string& task_id, const std::string& step_id,
                 const std::string& artifact, const fs::path& path, const std::string& run) {
  return upload::upload_artifact(client, task_id, step_id, artifact, path, artifact_facts(path, artifact), run);
}

media::Progress percent(const Report& report, std::string message) {
  // The callback holds report by reference and must not outlive the job that was given it; the
  // message is moved in and owned by the callback.
  return [&report, message = std::move(message)](int p) { report(message, p); };
}

bool regular_file(const fs::path& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() == fs::file_type::regular;
}

// Both tracks of an earlier run of the separation (a run that ended before its uploads, or one
// the user reported failed) are this run's: separate() publishes them only once both passed
// its check, so they are moved into the run's folder with their sidecars instead of being
// separated again. True when it found them.
bool adopt_earlier_tracks(const TaskFolder& folder, const std::string& run) {
  const fs::path own = folder.separation(run);
  for (const auto& other : folder.separations()) {
    if (other == own || !regular_file(other / "vocals.wav") || !regular_file(other / "background.wav")) continue;
    for (const char* name : {"vocals.wav", "background.wav"}) {
      const fs::path sidecar = utf8_path(std::string(name) + ".cache.json");
      std::error_code ignored;
      fs::remove(own / sidecar, ignored);  // it described the file replaced now
      fs::rename(other / name, own / name);
      if (regular_file(other / sidecar)) fs::rename(other / sidecar, own / sidecar);
    }
    std::error_code ignored;
    fs::remove(other, ignored);  // only when nothing else is left in it
    return true;
  }
  return false;
}

// What a desktop notice calls the task: its video's name.
std::string task_name(const api::TaskRecord& task) {
  const Json title = task.json().value("title", Json());
  return title.is_string() && !title.get_ref<const std::string&>().empty() ? title.get<std::string>() : "视频";
}

}  // namespace

// ---- Audio preparation ----

Json prepare(Context& context, const Json& args) {
  const auto id = identifier(args[0]);
  const auto child = identifier(args[1]);
  const Json handle = args.size() > 2 ? args[2] : Json();
  const auto [task_read, record] = task_step(context, id, child);
  const api::Step step(record);
  if (step.kind() != StepKind::audio_prepare) throw ClientError(MISMATCH);
  const bool handle_given = !handle.is_null();
  std::optional<fs::path> source;
  if (handle.is_string()) source = context.user.chosen_file(handle.get<std::string>());
  if (!source) source = context.user.chosen_file(id);
  const Json known = step.result();
  if (!source && !(has_key(known, "silent_video_key") && has_key(known, "audio_key")))
    throw ClientError("请重新选择原始视频；任务记录仍保存在服务端", "SELECT_SOURCE");
  const TaskFolder folder = context.workspace.folder(id, true);
  auto client = context.user.api();
  UserState& user = context.user;
  return context.jobs.start(id, [&user, client, id, child, source, handle_given, folder](const Report& report)
                                    -> std::optional<std::string> {
    const api::TaskRecord task = client->task_record(id);
    auto [result, run] = begin(*client, id, task.step(child));
    const auto recovering = "正在分段恢复音频，无法恢复的区间将补静音";

    if (!(has_key(result, "silent_video_key") && has_key(result, "audio_key"))) {
      report("正在分离视频与音频", std::nullopt);
      media::prepare(source.value_or(fs::path()), folder.path(), percent(report, "正在分离视频与音频"),
                     percent(report, recovering));
    }

    if (!api::flag(result, "language_samples")) {
      report("正在提取源语种识别短音频", std::nullopt);
      fs::path sample_source = folder.source_audio();
      if (!fs::exists(sample_source)) {
        if (!source) throw ClientError("请重新选择原视频以提取语种识别片段", "SELECT_SOURCE");
        sample_source = media::prepare(*source, folder.path(), percent(report, "正在准备采样音频"),
                                       percent(report, recovering))
                            .source;
      }
      const auto samples = media::language_samples(sample_source, folder.path(), percent(report, "正在提取识别片段"));
      for (std::size_t i = 0; i < 3; ++i) {
        report("正在上传语种识别片段 " + std::to_string(i + 1), std::nullopt);
        const auto artifact = "language_sample_" + std::to_string(i);
        if (!has_key(result, artifact + "_key"))
          take_result(result, upload_file(*client, id, child, artifact, samples.at(i), run));
      }
      Json keys = Json::array();
      for (std::size_t i = 0; i < 3; ++i) {
        const auto name = "language_sample_" + std::to_string(i) + "_key";
        if (!has_key(result, name)) throw std::out_of_range("the result lacks " + name);
        keys.push_back(result[name]);
      }
      Json body;
      body["upload_id"] = run;
      body["samples"] = std::move(keys);
      client->language_samples(id, child, body);
    }

    struct TrackFile {
      const char* message;
      const char* key;
      const char* artifact;
      fs::path file;
    };
    for (const auto& t : {TrackFile{"正在上传无声视频", "silent_video_key", "silent_video", folder.silent_video()},
                          TrackFile{"正在上传原始音频", "audio_key", "source_audio", folder.source_audio()}}) {
      report(t.message, std::nullopt);
      if (has_key(result, t.key)) {
        Json body;
        body["artifact"] = t.artifact;
        body["upload_id"] = run;
        client->upload_complete(id, child, body);
      } else {
        upload_file(*client, id, child, t.artifact, t.file, run);
      }
    }

    if (!api::flag(result, "manifest_confirmed")) {
      auto manifest = user.material(id);
      if (!manifest || handle_given) {
        if (!source) throw ClientError("请重新选择原始视频以自动检测字幕", "SELECT_SOURCE");
        const auto probed = media::probe(*source);
        manifest = subtitles::detect(*source, probed.first);
        user.set_material(id, *manifest);
      }
      Json body = *manifest;
      body["upload_id"] = run;
      client->material_manifest(id, child, body);
    }
    return std::nullopt;
  }, folder.job_lock(), JobNotice{task_name(task_read), "", ""});
}

// ---- Vocal separation ----

Json separate_audio(Context& context, const Json& args) {
  const auto id = identifier(args[0]);
  const auto child = identifier(args[1]);
  const auto [task_read, record] = task_step(context, id, child);
  const api::Step step(record);
  if (step.kind() != StepKind::audio_separation || !step.client_executor())
    throw ClientError("请更新后端服务以启用本地人声分离", "LOCAL_SEPARATION_REQUIRED");
  const TaskFolder folder = context.workspace.folder(id, true);
  auto client = context.user.api();
  return context.jobs.start(id, [client, id, child, folder](const Report& report) -> std::optional<std::string> {
    const api::TaskRecord task = client->task_record(id);
    const api::Step current = task.step(child);
    if (current.status() == StepStatus::completed) return std::string("人声分离已完成");
    auto [result, run] = begin(*client, id, current);
    // What separations that no longer run left midway goes, whichever run's folder holds it.
    for (const auto& earlier : folder.separations()) separation::remove_abandoned_work(earlier);
    fs::create_directories(folder.separation(run));
    const auto vocals = folder.vocals(run);
    const auto background = folder.background(run);
    const auto known = [&] {
      return (has_key(result, "vocals_key") || fs::exists(vocals)) &&
             (has_key(result, "background_key") || fs::exists(background));
    };
    if (!known() && !(adopt_earlier_tracks(folder, run) && known())) {
      const api::Step preparation = task.step(StepKind::audio_prepare);
      const auto key = preparation.result().at("audio_key").get<std::string>();
      report("正在下载已核验的原始音频", std::nullopt);
      const auto track = client->download(id, preparation.id(), key, folder.source_audio());
      separation::separate(track, folder.separation(run), report);
    }
    if (!has_key(result, "vocals_key")) {
      report("正在上传分离后的人声", std::nullopt);
      take_result(result, upload_file(*client, id, child, "vocals", vocals, run));
    }
    if (!has_key(result, "background_key")) {
      report("正在上传分离后的背景音", std::nullopt);
      take_result(result, upload_file(*client, id, child, "background", background, run));
    }
    return std::string("本地人声分离完成，两条音轨已同步服务端");
  }, folder.job_lock(), JobNotice{task_name(task_read), "", ""});
}

// ---- Composition ----

Json compose(Context& context, const Json& args) {
  const auto id = identifier(args[0]);
  const auto child = identifier(args[1]);
  const auto [task_read, record] = task_step(context, id, child);
  const api::Step step(record);
  if (step.kind() != StepKind::composition) throw ClientError(MISMATCH);
  if (step.status() == StepStatus::completed) throw ClientError("任务已完成");
  const TaskFolder folder = context.workspace.folder(id, true);
  auto client = context.user.api();
  const std::atomic<bool>* closing = &context.jobs.closing();
  return context.jobs.start(id, [client, id, child, folder, closing](const Report& report) -> std::optional<std::string> {
    const fs::path& workspace = folder.path();
    if (!fs::is_directory(workspace) || !platform::writable(workspace)) throw ClientError("本地任务目录不可写");
    const api::TaskRecord task = client->task_record(id);
    const double duration = task.duration();
    if (!enough_space(fs::space(workspace).available, duration))
      throw ClientError("本地任务目录可用空间不足，请清理磁盘后重试");
    const auto run = begin(*client, id, task.step(child)).run;
    const auto finished = folder.result(run);

    // The timing manifest, null when the task has none.
    Json alignment;
    bool aligned = false;
    for (const auto& candidate : task.steps())
      if (candidate.kind() == StepKind::subtitle_alignment) {
        alignment = candidate.json().contains("result") ? candidate.json()["result"] : Json();
        aligned = true;
        break;
      }

    // The final-file check: the video's media info record when it passes, else nothing.
    double expected = duration;
    if (alignment.is_object() && alignment.contains("output_duration") && alignment["output_duration"].is_number())
      expected = alignment["output_duration"].get<double>();
    const auto checked = [&](const fs::path& video) -> std::optional<Json> {
      Json info = media::upload_info(video);
      const auto actual = info.value("duration", Json());
      if (info.value("has_video", false) != true || info.value("has_audio", false) != true || !actual.is_number() ||
          !duration_accepted(actual.get<double>(), expected))
        return std::nullopt;
      return info;
    };

    // A video an earlier run finished but never had confirmed (a run that ended before its
    // confirmation, or one the user reported failed) is this run's once it passes the check.
    if (!fs::exists(finished)) {
      for (const auto& earlier : folder.earlier_results(run)) {
        std::optional<Json> passed;
        try {
          passed = checked(earlier);
        } catch (const std::exception&) {
          // Not a video that can be checked: left where it is.
        }
        if (!passed) continue;
        fs::rename(earlier, finished);
        break;
      }
    }

    if (!fs::exists(finished)) {
      report("正在下载合成素材", std::nullopt);
      const api::Step preparation = task.step(StepKind::audio_prepare);
      const api::Step separation = task.step(StepKind::audio_separation);
      const api::Step speech = task.step(StepKind::speech);
      const auto silent = client->download(id, preparation.id(),
                                            preparation.result().at("silent_video_key").get<std::string>(),
                                            folder.silent_video());
      const auto separation_result = separation.result();
      const auto separation_run = identifier(separation_result.at("client_run_id"));
      fs::create_directories(folder.separation(separation_run));
      const auto background = client->download(id, separation.id(),
                                                separation_result.at("background_key").get<std::string>(),
                                                folder.background(separation_run));
      const auto speech_id = speech.id();
      const Json manifest = client->artifacts(id, speech_id);
      const Json& segments = manifest.at("result").at("segments");
      if (!segments.is_array()) throw std::invalid_argument("the speech step's segments are not a list");
      Json clips = Json::array();
      for (std::size_t i = 0; i < segments.size(); ++i) {
        Json clip = segments[i];
        clip["path"] = path_text(folder.speech_clip(i));
        clips.push_back(std::move(clip));
      }
      const auto n = std::to_string(clips.size());
      fetch_in_order(
          clips.size(), CLIP_DOWNLOADS,
          [&](std::size_t i) {
            client->download(id, speech_id, segments[i].at("audio_key").get<std::string>(),
                              utf8_path(clips[i]["path"].get<std::string>()), &manifest);
          },
          [&](std::size_t i) { report("已准备配音 " + std::to_string(i + 1) + "/" + n, std::nullopt); }, closing);
      if (!aligned) throw std::out_of_range("the task has no subtitle-alignment step");
      std::optional<Json> subtitles;
      if (alignment.is_object() && alignment.contains("planned_segments")) subtitles = alignment["planned_segments"];
      std::optional<Json> timing;
      if (alignment.is_object()) timing = alignment;
      const auto composed = composition::compose(workspace, silent, background, clips, duration,
                                          percent(report, "正在合成视频"), subtitles, timing);
      fs::rename(composed, finished);
    }

    const auto info = checked(finished);
    if (!info) throw ClientError("合成文件校验失败，未确认任务完成");
    report("正在确认本地合成结果", std::nullopt);
    Json body;
    body["client_run_id"] = run;
    body["media_info"] = *info;
    client->composition_complete(id, child, body);
    return std::string("视频已合成，可点击另存为移动到目标目录");
  }, folder.job_lock(), JobNotice{task_name(task_read), "成片已完成", "视频已合成，可另存为到您选择的位置"});
}

}  // namespace dubloom::bridge::commands
