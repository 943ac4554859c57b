// road_bench [--minutes N] [--model fixture|htdemucs] [--poll-ms N] [--scale F] [--references 0|1]
//
// The whole road of one task through dubloom-console against the local cloud stand-in: a
// generated 720p video of N minutes (default 10; speech-like tone bursts, an embedded subtitle
// track with one cue per burst) goes from create_task through automation alone to save_result.
// The separation runs the fixture checkpoint (the client's figure, not the model's) or the real
// htdemucs configuration with random weights.
//
// The console runs as an installed program (a copy of it in an application root of its own,
// beside the engine module and the resources) whose ffmpeg and ffprobe are road_tool_clock: every FFmpeg run the client
// starts is timed on the console's own clock. The task status is read every --poll-ms
// (default 100) and every interval between two reads is given to the step the read shows:
// the job's message while a local job runs, "cloud" while a cloud step is under way, "waiting
// for automation" while the next step is local and not dispatched yet (the loop's 5 s wake,
// shortened by --scale, default 0.02).
//
// Against the client's active time (every local job and the save) it sets the tools' and
// transfers' own times:
//   - FFmpeg and FFprobe: the union of the timed runs inside each step;
//   - the separator: `dubloom-tool separation apply` of the same checkpoint on the same track
//     (44.1 kHz stereo, --normalise, as the separation runs it), process start and model load
//     included;
//   - uploads and clip downloads: plain curl doing the same transfers (the same files, a PUT
//     each with its Content-MD5, the clips three at a time with --parallel) against the
//     object-storage stand-in in this process, and sha256sum of the files the client took from
//     its cache sidecars;
//   - the save: cp, sync and sha256sum of the copy.
// (--references 0 leaves out the curl, sha256sum and separator runs: only the FFmpeg runs count.)
// What remains is the client's orchestration overhead. The cloud's own time (recognition,
// translation, speech, alignment in the stand-in) is reported and left out. Peak RSS is the
// console process's VmHWM, and the largest FFmpeg child's.
#include "support/console_process.hpp"
#include "support/local_cloud.hpp"

#include "common/digest.hpp"
#include "common/identifier.hpp"
#include "common/json.hpp"
#include "object_storage.hpp"
#include "separation/model_store.hpp"
#include "separation_engine/checkpoint_writer.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;
using dubloom::Json;
using Clock = std::chrono::steady_clock;

namespace {

double now_s() { return std::chrono::duration<double>(Clock::now().time_since_epoch()).count(); }

[[noreturn]] void fail(const std::string& why) {
  std::fprintf(stderr, "road_bench: %s\n", why.c_str());
  std::exit(1);
}

std::string quoted(const std::string& text) { return "'" + text + "'"; }

void run(const std::string& command) {
  if (std::system(command.c_str()) != 0) fail("failed: " + command);
}

double timed(const std::string& command) {
  const double start = now_s();
  run(command);
  return now_s() - start;
}

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

fs::path fixtures() {
  if (const char* dir = std::getenv("DUBLOOM_FIXTURES"); dir && *dir) return dir;
  return FIXTURES_DIR;
}

std::string timecode(int seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%02d:%02d:%02d,000", seconds / 3600, seconds / 60 % 60, seconds % 60);
  return text;
}

// A 1280x720 25 fps source of the given minutes with 3 s tone bursts every 5 s and one
// embedded subtitle cue per burst, kept between runs.
fs::path source_video(int minutes) {
  const fs::path cache = fs::path(BENCH_CACHE);
  const fs::path video = cache / ("source-" + std::to_string(minutes) + "min-720p.mp4");
  if (fs::exists(video)) return video;
  fs::create_directories(cache);
  const int seconds = minutes * 60;
  std::string srt;
  for (int i = 0; i < seconds / 5; ++i)
    srt += std::to_string(i + 1) + "\n" + timecode(i * 5) + " --> " + timecode(i * 5 + 3) + "\n第" +
           std::to_string(i + 1) + "句台词\n\n";
  std::ofstream(cache / "cues.srt", std::ios::binary) << srt;
  const fs::path part = cache / "source.part.mp4";
  run("ffmpeg -v error -y -f lavfi -i testsrc=size=1280x720:rate=25:duration=" + std::to_string(seconds) +
      " -f lavfi -i \"aevalsrc=exprs='0.4*sin(2*PI*(180+60*sin(2*PI*4*t))*t)*lt(mod(t\\,5)\\,3)':s=48000:d=" +
      std::to_string(seconds) + "\" -i " + quoted((cache / "cues.srt").string()) +
      " -map 0 -map 1 -map 2 -c:v libx264 -preset veryfast -pix_fmt yuv420p -c:a aac -ac 2 -c:s mov_text"
      " -metadata:s:s:0 language=chi " +
      quoted(part.string()));
  fs::rename(part, video);
  return video;
}

// The real htdemucs layout with small random weights.
void write_htdemucs(const fs::path& path) {
  const Json kwargs = dubloom::parse(slurp(fixtures() / "separation" / "htdemucs-kwargs.json"))["kwargs"];
  const Json shapes = dubloom::parse(slurp(fixtures() / "separation" / "htdemucs-state-shapes.json"));
  std::mt19937 gen(3);
  dubloom::testing::write_checkpoint(path.string(), kwargs, dubloom::testing::state_entries(shapes["tensors"]),
                                     [&](std::size_t, std::int64_t numel) {
                                       std::vector<std::uint16_t> bits(static_cast<std::size_t>(numel));
                                       for (auto& b : bits) b = std::uint16_t(0x2000 + gen() % 0x1000) | (gen() & 1 ? 0x8000 : 0);
                                       return bits;
                                     });
}

// dubloom-console as a child process: one command at a time, its peak RSS read from /proc.
class Console {
 public:
  Console(const fs::path& program, const std::vector<std::string>& options)
      : process_(program, options, std::chrono::seconds(60)), pid_(child_named("dubloom-console")) {}

  Json data(const std::string& command, Json args = Json::array()) {
    Json line = {{"id", ++id_}, {"command", command}, {"args", std::move(args)}};
    process_.send(dubloom::dump(line));
    const auto text = process_.next_line(std::chrono::seconds(300));
    if (!text) fail(command + " did not answer");
    Json answer = dubloom::parse(*text);
    if (answer["envelope"]["ok"] != true) fail(command + ": " + answer.dump());
    return answer["envelope"]["data"];
  }

  // VmHWM of the console in KiB (0 once it has ended).
  long peak_rss_kib() const {
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    for (std::string line; std::getline(status, line);)
      if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    return 0;
  }

 private:
  static pid_t child_named(const std::string& name) {
    for (int attempt = 0; attempt < 200; ++attempt) {
      for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string stat = slurp(entry.path() / "stat");
        const auto open = stat.find('('), close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 2));
        char state;
        pid_t parent = 0;
        rest >> state >> parent;
        if (parent == getpid() && stat.substr(open + 1, close - open - 1) == name)
          return static_cast<pid_t>(std::stol(entry.path().filename().string()));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    fail("the console process was not found");
  }

  dubloom::testing::ConsoleProcess process_;
  pid_t pid_ = 0;
  int id_ = 0;
};

// The step a task status shows.
std::string phase_of(const Json& status) {
  const Json& job = status["job"];
  if (job.is_object() && job.value("running", false)) {
    const std::string message = job.value("message", std::string());
    auto starts = [&](const char* prefix) { return message.rfind(prefix, 0) == 0; };
    if (starts("正在分离视频与音频") || starts("正在分段恢复音频")) return "preparation: splitting";
    if (starts("正在提取源语种识别短音频") || starts("正在准备采样音频") || starts("正在提取识别片段"))
      return "preparation: language samples";
    if (starts("正在上传")) return "uploads";
    if (starts("正在下载已核验的原始音频")) return "separation: source track (cache)";
    if (starts("正在下载合成素材")) return "composition: picture and background (cache)";
    if (starts("已准备配音")) {
      // Once the last clip is in, the message stays until the composer reports: the plan check.
      const auto slash = message.find('/');
      const auto space = message.find(' ');
      if (slash != std::string::npos && space != std::string::npos &&
          message.substr(space + 1, slash - space - 1) == message.substr(slash + 1))
        return "verification: timing plan";
      return "clip downloads";
    }
    if (starts("正在合成视频")) return "composition";
    if (starts("正在确认本地合成结果")) return "verification: final file";
    if (starts("本地操作完成") || starts("人声分离已完成") || starts("本地人声分离完成") || starts("视频已合成"))
      return "job end";
    return "separation";  // the model store's and the separator's own messages
  }
  for (const auto& step : status["task"]["children"]) {
    if (step["task_status"] == 2) continue;
    const std::string endpoint = step.value("endpoint", std::string());
    if (endpoint == "audio-prepare" || endpoint == "audio-separation" || endpoint == "composition")
      return "waiting for automation";
    return "cloud";
  }
  return "cloud";
}

struct ToolRun {
  std::string name;
  double start, end, user, system;
  long rss_kib;
};

std::vector<ToolRun> tool_runs(const fs::path& log) {
  std::vector<ToolRun> runs;
  std::ifstream in(log);
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    ToolRun run;
    long long start = 0, end = 0;
    int code = 0;
    fields >> run.name >> start >> end >> run.user >> run.system >> run.rss_kib >> code;
    run.start = static_cast<double>(start) / 1e9;
    run.end = static_cast<double>(end) / 1e9;
    runs.push_back(run);
  }
  return runs;
}

// Seconds of [from, to) covered by at least one run.
double covered(const std::vector<ToolRun>& runs, double from, double to) {
  std::vector<std::pair<double, double>> spans;
  for (const auto& r : runs) {
    const double a = std::max(r.start, from), b = std::min(r.end, to);
    if (b > a) spans.emplace_back(a, b);
  }
  std::sort(spans.begin(), spans.end());
  double total = 0, reach = from;
  for (const auto& [a, b] : spans) {
    const double start = std::max(a, reach);
    if (b > start) total += b - start, reach = b;
  }
  return total;
}

std::uintmax_t size_of(const fs::path& path) { return fs::file_size(path); }

}  // namespace

int main(int argc, char** argv) {
  int minutes = 10, poll_ms = 100;
  std::string model = "fixture";
  std::string scale = "0.02";
  bool references = true;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string arg = argv[i];
    if (arg == "--minutes") minutes = std::max(1, std::stoi(argv[i + 1]));
    else if (arg == "--model") model = argv[i + 1];
    else if (arg == "--poll-ms") poll_ms = std::max(10, std::stoi(argv[i + 1]));
    else if (arg == "--scale") scale = argv[i + 1];
    else if (arg == "--references") references = std::string(argv[i + 1]) != "0";
    else fail("usage: road_bench [--minutes N] [--model fixture|htdemucs] [--poll-ms N] [--scale F] [--references 0|1]");
  }
  if (model != "fixture" && model != "htdemucs") fail("--model is fixture or htdemucs");

  const fs::path video = source_video(minutes);
  dubloom::testing::TempDir dir;

  // The installed program: the console beside the engine module in its application root, with
  // the resources and the timing tools.
  const fs::path package = dir / "package";
  const fs::path tools = package / "exec" / "mac";
  fs::create_directories(tools / "real");
  fs::copy_file(BUILD_DIR "/bin/dubloom-console", package / "dubloom-console");
  fs::create_symlink(ENGINE_MODULE, package / fs::path(ENGINE_MODULE).filename());
  fs::create_symlink(SOURCE_DIR "/frontend", package / "frontend");
  fs::create_symlink(SOURCE_DIR "/assets", package / "assets");
  for (const char* tool : {"ffmpeg", "ffprobe"}) {
    const fs::path real = fs::canonical(fs::path(SOURCE_DIR) / "exec" / "mac" / ARCH / tool);
    fs::create_symlink(real, tools / "real" / tool);
    fs::copy_file(TOOL_CLOCK, tools / tool);
  }

  // The checkpoint, in the store under the released name and accepted by the console.
  fs::path checkpoint;
  if (model == "fixture") {
    checkpoint = fixtures() / "separation" / "tiny.th";
    if (!fs::exists(checkpoint)) fail("missing " + checkpoint.string());
  } else {
    checkpoint = dir / "htdemucs-random.th";
    write_htdemucs(checkpoint);
  }
  const fs::path store = dir / "data" / "DubLoom" / "models" / "demucs" / "htdemucs";
  fs::create_directories(store);
  fs::copy_file(checkpoint, store / dubloom::separation::MODEL_FILE);

  dubloom::testing::ScopedEnv home("HOME", (dir / "home").string());
  dubloom::testing::ScopedEnv data("XDG_DATA_HOME", (dir / "data").string());
  dubloom::testing::ScopedEnv logs("LOCALAPPDATA", (dir / "logs").string());
  fs::create_directories(dir / "home");
  const fs::path saved = dir / "saved.mp4";

  dubloom::testing::LocalCloud cloud(dir / "cloud", {"--qr-delay", "-1"});
  auto env = cloud.client_environment();

  std::map<std::string, double> phases;  // seconds per step
  std::vector<std::string> order;
  std::vector<std::tuple<double, double, std::string>> timeline;
  long peak_rss = 0;
  std::string task = dubloom::fresh_identifier();
  double road_start = 0, road_end = 0, save_end = 0;
  Json final_status;
  {
    Console console(package / "dubloom-console",
                    {"--open-file", video.string(), "--save-file", saved.string(), "--automation-scale", scale,
                     "--model", checkpoint.string()});
    console.data("qr_login");
    cloud.admin("POST", "/admin/qr/scan", Json::object());
    console.data("poll_login");
    console.data("dashboard", {1});
    const Json chosen = console.data("select_video");

    auto follow = [&](const std::string& fixed) {
      double last = now_s();
      std::string phase = fixed.empty() ? "waiting for automation" : fixed;
      while (true) {
        std::this_thread::sleep_for(std::chrono::milliseconds(poll_ms));
        const Json status = console.data("task", {task});
        peak_rss = std::max(peak_rss, console.peak_rss_kib());
        const double now = now_s();
        phases[phase] += now - last;
        if (std::find(order.begin(), order.end(), phase) == order.end()) order.push_back(phase);
        if (timeline.empty() || std::get<2>(timeline.back()) != phase) timeline.emplace_back(last, now, phase);
        else std::get<1>(timeline.back()) = now;
        last = now;
        const bool job = status["job"].is_object() && status["job"].value("running", false);
        const bool automation = status["automation"].is_object() && status["automation"].value("running", false);
        if (!job && (!fixed.empty() || !automation)) return status;
        phase = fixed.empty() ? phase_of(status) : fixed;
      }
    };
    road_start = now_s();
    console.data("create_task", {chosen["handle"], task, "en"});
    final_status = follow("");
    road_end = now_s();
    if (final_status["job"]["message"] != "视频已合成，可点击另存为移动到目标目录") fail("the road did not finish: " + final_status.dump());
    console.data("save_result", {task});
    follow("save");
    save_end = now_s();
    peak_rss = std::max(peak_rss, console.peak_rss_kib());
  }
  if (!fs::exists(saved)) fail("no saved video");

  // The finished video.
  const std::string probe = "ffprobe -v error -show_entries format=duration -of csv=p=0 " + quoted(saved.string());
  std::string duration;
  if (FILE* pipe = popen(probe.c_str(), "r")) {
    char buffer[64] = {};
    if (std::fgets(buffer, sizeof buffer, pipe)) duration = buffer;
    pclose(pipe);
  }
  while (!duration.empty() && (duration.back() == '\n' || duration.back() == '\r')) duration.pop_back();

  // The tools' own time inside each step.
  const auto runs = tool_runs(tools / "times.log");
  std::map<std::string, double> tool_time;
  std::map<std::string, int> tool_count;
  long tool_rss = 0;
  for (const auto& [from, to, phase] : timeline) tool_time[phase] += covered(runs, from, to);
  for (const auto& r : runs) {
    tool_rss = std::max(tool_rss, r.rss_kib);
    for (const auto& [from, to, phase] : timeline)
      if (r.start >= from && r.start < to) ++tool_count[phase];
  }

  // The workspace: the one task folder of the signed-in user.
  fs::path workspace;
  for (const auto& user : fs::directory_iterator(dir / "home" / "DubLoom_Media")) workspace = user.path() / task;
  std::vector<fs::path> uploads = {workspace / "language_sample_0.wav", workspace / "language_sample_1.wav",
                                   workspace / "language_sample_2.wav", workspace / "silent.mp4",
                                   workspace / "source.wav"};
  std::vector<fs::path> clips;
  for (const auto& entry : fs::directory_iterator(workspace)) {
    const std::string name = entry.path().filename().string();
    if (entry.is_directory() && name.rfind("separation-", 0) == 0) {
      uploads.push_back(entry.path() / "vocals.wav");
      uploads.push_back(entry.path() / "background.wav");
    }
  }
  for (std::size_t i = 0; fs::exists(workspace / ("speech-" + std::to_string(i) + ".wav")); ++i)
    clips.push_back(workspace / ("speech-" + std::to_string(i) + ".wav"));
  std::uintmax_t upload_bytes = 0;
  for (const auto& file : uploads) upload_bytes += size_of(file);

  double curl_uploads = 0, curl_clips = 0, hit_source = 0, hit_materials = 0, save_reference = 0, separator = 0;
  std::uintmax_t clip_bytes = 0;
  for (const auto& clip : clips) clip_bytes += size_of(clip);
  if (references) {
    // Plain curl doing the same transfers against the object-storage stand-in.
    namespace storage = dubloom::object_storage;
    storage::ObjectStorage objects({.store = dir / "objects"});
    objects.start();
    const char* const BUCKET = "bench-1250000000";
    const char* const REGION = "ap-guangzhou";
    objects.grant({"AKIDbench", "bench-secret", "bench-token", BUCKET, "*", INT64_MAX});
    const std::string curl = "curl -sS --fail --cacert " + quoted(objects.ca_file().string()) + " --connect-to " +
                             quoted(objects.connect_to(BUCKET, REGION));
    for (std::size_t i = 0; i < uploads.size(); ++i) {
      const std::string link = objects.upload_link(BUCKET, REGION, "up/" + std::to_string(i));
      run("sync");
      curl_uploads += timed("md5=$(openssl md5 -binary " + quoted(uploads[i].string()) + " | base64) && " + curl +
                            " -o /dev/null -T " + quoted(uploads[i].string()) + " -H \"Content-MD5: $md5\" " + quoted(link));
    }
    std::string clip_args;
    for (std::size_t i = 0; i < clips.size(); ++i) {
      const std::string key = "clip/" + std::to_string(i);
      fs::create_directories(objects.object_path(BUCKET, key).parent_path());
      fs::copy_file(clips[i], objects.object_path(BUCKET, key));
      clip_args += " -o " + quoted((dir / ("curl-" + std::to_string(i) + ".wav")).string()) + " " +
                   quoted(objects.download_link(BUCKET, REGION, key));
    }
    run("sync");
    curl_clips = clips.empty() ? 0 : timed(curl + " --parallel --parallel-max 3" + clip_args);
    objects.stop();
    auto sha256sum = [&](const std::vector<fs::path>& files) {
      std::string command = "sha256sum";
      for (const auto& f : files) command += " " + quoted(f.string());
      return timed(command + " > /dev/null");
    };
    hit_source = sha256sum({workspace / "source.wav"});
    hit_materials = sha256sum({workspace / "silent.mp4", uploads.back()});
    const fs::path copy = dir / "copy.mp4";
    save_reference = timed("cp " + quoted(saved.string()) + " " + quoted(copy.string()) + " && sync " +
                                        quoted(copy.string()) + " && sha256sum " + quoted(copy.string()) + " > /dev/null");

    // The separator alone on the same track.
    const fs::path raw = dir / "source.f32";
    run("ffmpeg -v error -y -i " + quoted((workspace / "source.wav").string()) + " -ac 2 -ar 44100 -f f32le " +
        quoted(raw.string()));
    separator = timed(quoted(BUILD_DIR "/bin/dubloom-tool") + " separation apply " + quoted(checkpoint.string()) +
                                   " " + quoted(raw.string()) + " " + quoted((dir / "separated.f32").string()) +
                                   " --normalise > /dev/null");
  }

  // Own time of each step.
  std::map<std::string, double> own = tool_time;
  own["uploads"] += curl_uploads;
  own["clip downloads"] += curl_clips;
  own["separation: source track (cache)"] += hit_source;
  own["composition: picture and background (cache)"] += hit_materials;
  own["separation"] += separator;
  own["save"] += save_reference;

  std::printf("road of a %d-minute 1280x720 video, separation checkpoint: %s (%ju bytes), automation scale %s, "
              "task status read every %d ms\n",
              minutes, model == "fixture" ? "fixture tiny.th" : "real htdemucs configuration, random weights",
              static_cast<std::uintmax_t>(size_of(checkpoint)), scale.c_str(), poll_ms);
  std::printf("%-46s %9s %9s %9s %6s\n", "step", "wall s", "own s", "over s", "runs");
  double active = 0, active_own = 0, cloud_s = 0, automation_s = 0;
  for (const auto& phase : order) {
    const double wall = phases[phase];
    const bool client = phase != "cloud" && phase != "waiting for automation";
    const double mine = std::min(own[phase], wall);
    if (client) active += wall, active_own += mine;
    if (phase == "cloud") cloud_s += wall;
    if (phase == "waiting for automation") automation_s += wall;
    if (client)
      std::printf("%-46s %9.2f %9.2f %9.2f %6d\n", phase.c_str(), wall, mine, wall - mine, tool_count[phase]);
    else
      std::printf("%-46s %9.2f %9s %9s %6d\n", phase.c_str(), wall, "-", "-", tool_count[phase]);
  }
  std::printf("\nroad (create_task to the confirmed video): %.2f s; save: %.2f s\n", road_end - road_start, save_end - road_end);
  std::printf("cloud stand-in's steps: %.2f s; waiting for automation's wake: %.2f s (both left out)\n", cloud_s,
              automation_s);
  std::printf("client active: %.2f s, tools' and transfers' own time: %.2f s, orchestration overhead: %.2f s = %.2f %%\n",
              active, active_own, active - active_own, 100.0 * (active - active_own) / active);
  std::printf("client seconds per minute of source: %.2f\n", active / minutes);
  std::printf("references: curl uploads %.2f s (%zu files, %.1f MiB), curl clips %.2f s (%zu clips, %.1f MiB, 3 at a time), "
              "sha256sum of cached source %.2f s and picture+background %.2f s, separator alone %.2f s, "
              "save cp+sync+sha256sum %.2f s\n",
              curl_uploads, uploads.size(), static_cast<double>(upload_bytes) / 1048576.0, curl_clips, clips.size(),
              static_cast<double>(clip_bytes) / 1048576.0, hit_source, hit_materials, separator, save_reference);
  std::printf("FFmpeg runs: %zu; peak RSS: console %.1f MiB, largest FFmpeg run %.1f MiB\n", runs.size(),
              static_cast<double>(peak_rss) / 1024.0, static_cast<double>(tool_rss) / 1024.0);
  std::printf("saved video: %ju bytes, %s s\n", static_cast<std::uintmax_t>(size_of(saved)), duration.c_str());
  return 0;
}
