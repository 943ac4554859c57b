// The three steps that run on this machine: audio preparation, vocal separation and
// composition. Each command checks the step and starts the local job; the work reads the task
// afresh and does only what the service's record and the workspace do not already hold, so
// running a step again resumes it.
#include "bridge/bridge.hpp"
#include "bridge/commands.hpp"
#include "bridge/local_steps.hpp"

#include "common/identifier.hpp"
#include "media/compose.hpp"
#include "media/media.hpp"
#include "platform/paths.hpp"
#include "separation/separate.hpp"
#include "subtitles/subtitles.hpp"

#include <filesystem>
#include <stdexcept>
#include <vector>

namespace dubloom::bridge {

namespace fs = std::filesystem;

namespace {

// Shared by prepare and compose for a step of another kind; separate_audio has a message of its
// own.
const char* const MISMATCH = "步骤不匹配";

// Missing, null and non-object results all become an empty object. has_key then finds nothing in
// it, while at() on a required key still throws.
Json result_of(const Json& step) {
  if (step.contains("result") && step["result"].is_object()) return step["result"];
  return Json::object();
}

// An object key of a step result: absent, null and empty all mean "not stored yet".
bool has_key(const Json& result, const std::string& name) {
  // The order matters: operator[] on a const object needs the key to exist, and get_ref throws on
  // a value that is not a string.
  return result.contains(name) && result[name].is_string() && !result[name].get_ref<const std::string&>().empty();
}

// The step with the given id in a task record; a missing one is a malformed record.
const Json& step_by_id(const Json& task, const std::string& step_id) {
  // The returned reference points into task, so the caller must keep that record alive while using
  // the step.
  for (const auto& child : task.at("children")) {
    const auto& id = child.at("child_id").get_ref<const std::string&>();
    if (id == step_id) return child;
    try {
      // The service may spell an id differently from the checked form, so both forms are compared.
      // A child whose id identifier refuses is passed over, so it cannot hide a later match.
      if (identifier(std::string_view(id)) == step_id) return child;
    } catch (const ClientError&) {
    }
  }
  throw std::out_of_range("the task has no step " + step_id);
}

// Returns the first match as a reference into task, under the same lifetime rule as step_by_id.
const Json& step_by_endpoint(const Json& task, const std::string& endpoint) {
  for (const auto& child : task.at("children"))
    if (child.value("endpoint", std::string()) == endpoint) return child;
  throw std::out_of_range("the task has no step " + endpoint);
}

// The step as the work goes on with it: started unless it is in progress already, and the
// run id of its current run.
struct Started {
  Json step;
  // The jobs overwrite their copy of this through take_result as uploads add keys.
  Json result;
  // Names the run in uploads and confirmations, and in the local separation folder and the
  // finished video's file name.
  std::string run;
};

Started begin(const api::API& client, const std::string& task_id, const Json& step) {
  Started out{step, Json(), ""};
  // Status 1 keeps its current run, and with it the files and keys that run has already produced.
  // Any other status goes through start, so callers must turn away a finished step first if it
  // should stay finished.
  if (step_status(step) != 1) out.step = client.start(task_id, step);
  // Read from out.step and not from the argument, because start may have answered with a new run.
  out.result = result_of(out.step);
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

media::Progress percent(const Report& report, std::string message) {
  // The callback holds report by reference and must not outlive the job that was given it; the
  // message is moved in and owned by the callback.
  return [&report, message = std::move(message)](int p) { report(message, p); };
}

// A missing or non-numeric duration becomes 0.0. compose passes that on to the space check and the
// composer, and uses it as the expected length when the alignment gives none.
double task_duration(const Json& task) {
  const auto duration = task.value("duration", Json());
  return duration.is_number() ? duration.get<double>() : 0.0;
}

}  // namespace

// ---- Audio preparation ----

Json Bridge::prepare(const Json& task_id, const Json& step_id, const Json& handle) {
  const auto id = identifier(task_id);
  const auto child = identifier(step_id);
  const Json step = _child(id, child).second;
  if (step.value("endpoint", std::string()) != "audio-prepare") throw ClientError(MISMATCH);
  // Records that the page named a file in this call. The job then detects subtitles again even if
  // material for the task is already held, since the chosen video may be another one.
  const bool handle_given = !handle.is_null();
  std::optional<fs::path> source;
  if (handle.is_string()) source = chosen_file(handle.get<std::string>());
  // Without a usable handle, the task id itself is tried as the name; create_task files the
  // video's path under that id too.
  if (!source) source = chosen_file(id);
  const Json known = result_of(step);
  // No source is acceptable only if both tracks are already stored. Later parts of the job that
  // still need the video check for it themselves.
  if (!source && !(has_key(known, "silent_video_key") && has_key(known, "audio_key")))
    throw ClientError("请重新选择原始视频；任务记录仍保存在服务端", "SELECT_SOURCE");
  const auto workspace = _directory(id, true);
  auto client = api();
  // Ids, client and paths are captured by value, so the job does not depend on the locals of this
  // call.
  return _job(id, [this, client, id, child, source, handle_given, workspace](const Report& report)
                  -> std::optional<std::string> {
    const Json task = client->task(id);
    auto [step, result, run] = begin(*client, id, step_by_id(task, child));
    (void)step;
    const auto silent = workspace / "silent.mp4";
    const auto track = workspace / "source.wav";
    const auto recovering = "正在分段恢复音频，无法恢复的区间将补静音";

    // One missing key is enough to prepare both tracks again. The path is empty only if no source
    // was found, which the check before the job allows when the step's record held both keys.
    if (!(has_key(result, "silent_video_key") && has_key(result, "audio_key"))) {
      report("正在分离视频与音频", std::nullopt);
      media::prepare(source.value_or(fs::path()), workspace, percent(report, "正在分离视频与音频"),
                     percent(report, recovering));
    }

    if (!flag(result, "language_samples")) {
      report("正在提取源语种识别短音频", std::nullopt);
      fs::path sample_source = track;
      // When both track keys were already stored, nothing was prepared above and source.wav may be
      // gone from the workspace. The original video is then needed again just to cut the samples.
      if (!fs::exists(track)) {
        if (!source) throw ClientError("请重新选择原视频以提取语种识别片段", "SELECT_SOURCE");
        sample_source = media::prepare(*source, workspace, percent(report, "正在准备采样音频"),
                                       percent(report, recovering))
                            .source;
      }
      const auto samples = media::language_samples(sample_source, workspace, percent(report, "正在提取识别片段"));
      for (std::size_t i = 0; i < 3; ++i) {
        report("正在上传语种识别片段 " + std::to_string(i + 1), std::nullopt);
        const auto artifact = "language_sample_" + std::to_string(i);
        // Only samples without a key are uploaded. With language_sample_0_key stored, a resumed
        // job goes on with samples 1 and 2, and taking each reply's result makes the new key
        // visible to the loop below.
        if (!has_key(result, artifact + "_key"))
          take_result(result, client->upload(id, child, artifact, samples.at(i), run));
      }
      Json keys = Json::array();
      for (std::size_t i = 0; i < 3; ++i) {
        const auto name = "language_sample_" + std::to_string(i) + "_key";
        // An upload whose reply brought no key is caught here, before an incomplete list is sent.
        // The keys go out in index order, 0 to 2.
        if (!has_key(result, name)) throw std::out_of_range("the result lacks " + name);
        keys.push_back(result[name]);
      }
      Json body;
      body["upload_id"] = run;
      body["samples"] = std::move(keys);
      client->child_call(id, child, "language-samples", &body);
    }

    struct TrackFile {
      const char* message;
      const char* key;
      const char* artifact;
      fs::path file;
    };
    // The result key and the artifact name are separate: the original audio is uploaded as
    // source_audio but recorded as audio_key.
    for (const auto& t : {TrackFile{"正在上传无声视频", "silent_video_key", "silent_video", silent},
                          TrackFile{"正在上传原始音频", "audio_key", "source_audio", track}}) {
      report(t.message, std::nullopt);
      // A stored key means the bytes are already there, so only the completion is confirmed for
      // this run. Otherwise the file is uploaded; the reply is not merged because only
      // manifest_confirmed is read from result afterwards.
      if (has_key(result, t.key)) {
        Json body;
        body["artifact"] = t.artifact;
        body["upload_id"] = run;
        client->child_call(id, child, "upload-complete", &body);
      } else {
        client->upload(id, child, t.artifact, t.file, run);
      }
    }

    if (!flag(result, "manifest_confirmed")) {
      auto manifest = material(id);
      // Held material is reused when the job resumes without a handle; detection needs the video
      // itself.
      if (!manifest || handle_given) {
        if (!source) throw ClientError("请重新选择原始视频以自动检测字幕", "SELECT_SOURCE");
        const auto probed = media::probe(*source);
        manifest = subtitles::detect(*source, probed.first);
        // Kept before the request is sent, so a failed confirmation can be repeated without
        // detecting the subtitles again.
        set_material(id, *manifest);
      }
      // A copy, so that the run's upload_id does not end up in the stored material.
      Json body = *manifest;
      body["upload_id"] = run;
      client->child_call(id, child, "material-manifest", &body);
    }
    return std::nullopt;
  });
}

// ---- Vocal separation ----

Json Bridge::separate_audio(const Json& task_id, const Json& step_id) {
  const auto id = identifier(task_id);
  const auto child = identifier(step_id);
  const Json step = _child(id, child).second;
  // The endpoint alone is not enough: the record must also name the client as executor, or the
  // separation is not this machine's work.
  if (step.value("endpoint", std::string()) != "audio-separation" || step.value("executor", std::string()) != "client")
    throw ClientError("请更新后端服务以启用本地人声分离", "LOCAL_SEPARATION_REQUIRED");
  const auto workspace = _directory(id, true);
  auto client = api();
  return _job(id, [client, id, child, workspace](const Report& report) -> std::optional<std::string> {
    const Json task = client->task(id);
    const Json& current = step_by_id(task, child);
    // Must come before begin, which would start a new run for a step with status 2.
    if (step_status(current) == 2) return std::string("人声分离已完成");
    auto [step, result, run] = begin(*client, id, current);
    (void)step;
    // The run id in the folder name keeps tracks left by an earlier run from being taken for this
    // one's.
    const auto folder = workspace / ("separation-" + run);
    fs::create_directories(folder);
    const auto vocals = folder / "vocals.wav";
    const auto background = folder / "background.wav";
    // A track is settled by its stored key or by a local file. With the vocals uploaded and
    // background.wav only on disk, separation is skipped and just the background is uploaded; if
    // either track has neither, both are made again.
    const bool vocals_known = has_key(result, "vocals_key") || fs::exists(vocals);
    const bool background_known = has_key(result, "background_key") || fs::exists(background);
    if (!vocals_known || !background_known) {
      const Json& preparation = step_by_endpoint(task, "audio-prepare");
      // The input is the audio stored by the audio-prepare step; without its audio_key this throws
      // before anything is downloaded.
      const auto key = result_of(preparation).at("audio_key").get<std::string>();
      report("正在下载已核验的原始音频", std::nullopt);
      const auto track = client->download(id, identifier(preparation.at("child_id")), key,
                                           workspace / "source.wav");
      separation::separate(track, folder, report);
    }
    if (!has_key(result, "vocals_key")) {
      report("正在上传分离后的人声", std::nullopt);
      take_result(result, client->upload(id, child, "vocals", vocals, run));
    }
    if (!has_key(result, "background_key")) {
      report("正在上传分离后的背景音", std::nullopt);
      take_result(result, client->upload(id, child, "background", background, run));
    }
    return std::string("本地人声分离完成，两条音轨已同步服务端");
  });
}

// ---- Composition ----

Json Bridge::compose(const Json& task_id, const Json& step_id) {
  const auto id = identifier(task_id);
  const auto child = identifier(step_id);
  const Json step = _child(id, child).second;
  if (step.value("endpoint", std::string()) != "composition") throw ClientError(MISMATCH);
  if (step_status(step) == 2) throw ClientError("任务已完成");
  const auto workspace = _directory(id, true);
  auto client = api();
  return _job(id, [this, client, id, child, workspace](const Report& report) -> std::optional<std::string> {
    // The folder and space checks come before begin, so a full or read-only disk does not start
    // the step.
    if (!fs::is_directory(workspace) || !platform::writable(workspace)) throw ClientError("本地任务目录不可写");
    const Json task = client->task(id);
    const double duration = task_duration(task);
    if (!enough_space(fs::space(workspace).available, duration))
      throw ClientError("本地任务目录可用空间不足，请清理磁盘后重试");
    auto [step, result, run] = begin(*client, id, step_by_id(task, child));
    (void)step;
    (void)result;
    // Bridge::task looks for this same name to tell the page that a local result exists, so the
    // two must change together.
    const auto finished = workspace / (run + ".mp4");

    Json alignment;  // the timing manifest, null when the task has none
    // Separates a task without an alignment step from one whose alignment result is null;
    // alignment is null in both cases.
    bool aligned = false;
    for (const auto& candidate : task.at("children"))
      if (candidate.value("endpoint", std::string()) == "subtitle-alignment") {
        alignment = candidate.contains("result") ? candidate["result"] : Json();
        aligned = true;
        break;
      }

    // A video already composed for this run skips all downloads and composing, leaving only the
    // check and the confirmation. The alignment is read before this because the check needs it
    // either way.
    if (!fs::exists(finished)) {
      report("正在下载合成素材", std::nullopt);
      const Json& preparation = step_by_endpoint(task, "audio-prepare");
      const Json& separation = step_by_endpoint(task, "audio-separation");
      const Json& speech = step_by_endpoint(task, "speech");
      const auto silent = client->download(id, identifier(preparation.at("child_id")),
                                            result_of(preparation).at("silent_video_key").get<std::string>(),
                                            workspace / "silent.mp4");
      const auto separation_result = result_of(separation);
      // The same folder name separate_audio builds from its run id, so the background track goes
      // where that job writes it.
      const auto folder = workspace / ("separation-" + identifier(separation_result.at("client_run_id")));
      fs::create_directories(folder);
      const auto background = client->download(id, identifier(separation.at("child_id")),
                                                separation_result.at("background_key").get<std::string>(),
                                                folder / "background.wav");
      const auto speech_id = identifier(speech.at("child_id"));
      const Json manifest = client->artifacts(id, speech_id);
      const Json& segments = manifest.at("result").at("segments");
      if (!segments.is_array()) throw std::invalid_argument("the speech step's segments are not a list");
      Json clips = Json::array();
      for (std::size_t i = 0; i < segments.size(); ++i) {
        // Each clip is its segment plus a local path. The order is kept, so clips[i] and
        // segments[i] describe the same speech.
        Json clip = segments[i];
        clip["path"] = (workspace / ("speech-" + std::to_string(i) + ".wav")).string();
        clips.push_back(std::move(clip));
      }
      const auto n = std::to_string(clips.size());
      // The callbacks capture by reference, and clips is complete before the fetch begins, so no
      // entry moves while downloads read its path. Indexes start at 0: the first of 12 clips is
      // reported as 1/12.
      fetch_in_order(
          clips.size(), CLIP_DOWNLOADS,
          [&](std::size_t i) {
            client->download(id, speech_id, segments[i].at("audio_key").get<std::string>(),
                              clips[i]["path"].get<std::string>(), &manifest);
          },
          [&](std::size_t i) { report("已准备配音 " + std::to_string(i + 1) + "/" + n, std::nullopt); }, &closing_);
      // Only composing requires the step. With a finished file at hand, its absence merely leaves
      // the task duration as the expected length.
      if (!aligned) throw std::out_of_range("the task has no subtitle-alignment step");
      std::optional<Json> subtitles;
      if (alignment.is_object() && alignment.contains("planned_segments")) subtitles = alignment["planned_segments"];
      // Without an alignment object both optionals stay empty, so the composer is told that there
      // is no timing and is not handed a JSON null.
      std::optional<Json> timing;
      if (alignment.is_object()) timing = alignment;
      const auto composed = media::compose(workspace, silent, background, clips, duration,
                                          percent(report, "正在合成视频"), subtitles, timing);
      // The final name is given only after compose has returned, so an interrupted composition is
      // not taken for a finished one by the exists check above.
      fs::rename(composed, finished);
    }

    const Json info = media::upload_info(finished);
    // Alignment can change the length of the output. For a 60-second task whose output_duration is
    // 63.5, the file is measured against 63.5.
    double expected = duration;
    if (alignment.is_object() && alignment.contains("output_duration") && alignment["output_duration"].is_number())
      expected = alignment["output_duration"].get<double>();
    const auto actual = info.value("duration", Json());
    // Both streams and a numeric duration are required before the service hears of completion; a
    // missing member counts as a failure.
    if (info.value("has_video", false) != true || info.value("has_audio", false) != true || !actual.is_number() ||
        !duration_accepted(actual.get<double>(), expected))
      throw ClientError("合成文件校验失败，未确认任务完成");
    report("正在确认本地合成结果", std::nullopt);
    Json body;
    body["client_run_id"] = run;
    body["media_info"] = info;
    client->child_call(id, child, "composition-complete", &body);
    return std::string("视频已合成，可点击另存为移动到目标目录");
  });
}

namespace commands {

Json prepare(Bridge& bridge, const Json& args) {
  // A missing third argument becomes null, which prepare reads as no handle given.
  return bridge.prepare(args[0], args[1], args.size() > 2 ? args[2] : Json());
}
Json separate_audio(Bridge& bridge, const Json& args) { return bridge.separate_audio(args[0], args[1]); }
Json compose(Bridge& bridge, const Json& args) { return bridge.compose(args[0], args[1]); }

}  // namespace commands

}  // namespace dubloom::bridge
