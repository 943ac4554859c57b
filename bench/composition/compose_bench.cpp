// compose_bench compose [minutes] [clips]   compose() of a generated 720p source (30 minutes,
//     400 clips by default) with a version-4 plan extending the picture twice: wall time
//     against the sum of the same FFmpeg and FFprobe runs started bare, one by one, the
//     client's own CPU time and the peak RSS of this process.
// compose_bench assemble [hours]            assemble_voice() of a track of that length (3 by
//     default) with a clip every 4.5 s: seconds and peak RSS.
// compose_bench fit [clips] [workers...]    the fitting of that many clips (400) one by one
//     and with each number of workers (2 4 8): seconds.
#include "common/json.hpp"
#include "common/wav.hpp"
#include "composition/composition.hpp"
#include "media/editing.hpp"
#include "media/root.hpp"
#include "platform/process.hpp"
#include "platform/system.hpp"
#include "timeline/timeline.hpp"
#include "bench_media.hpp"
#include "bench_support.hpp"

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace dubloom;

namespace {

using bench::cpu_seconds;
using bench::ffmpeg;
using bench::peak_rss_mib;
using bench::seconds_since;

// Set at build time. Generated inputs stay here between runs, so only the first run pays for
// making them.
const fs::path CACHE = DUBLOOM_BENCH_CACHE;
constexpr double PI = 3.14159265358979323846;

// Makes the file under a "part-" name and renames it once make returns, so an interrupted run
// never leaves a half-written file under the final name. The mark goes in front because FFmpeg
// picks the container by the extension. Existence is the only check: whatever changes the content
// must also change the name, or the old file is used again.
fs::path cached(const std::string& name, const std::function<void(const fs::path&)>& make) {
  const fs::path path = CACHE / name;
  if (fs::exists(path)) return path;
  fs::create_directories(CACHE);
  std::fprintf(stderr, "generating %s ...\n", path.c_str());
  const fs::path part = CACHE / ("part-" + name);
  make(part);
  fs::rename(part, path);
  return path;
}

// Writes mono 16-bit sound at 24 kHz, peaking at about a quarter of full scale. The frame count is
// rounded, not cut, so a product just under a whole number loses no frame: 1.2 s gives 28800.
void tone(const fs::path& path, double seconds, double frequency) {
  wav::Writer out(path, {1, 24000, 2});
  const auto frames = static_cast<std::size_t>(std::llround(seconds * 24000));
  std::vector<std::int16_t> samples(frames);
  for (std::size_t i = 0; i < frames; ++i)
    samples[i] = static_cast<std::int16_t>(std::lround(8000 * std::sin(2 * PI * frequency * i / 24000.0)));
  out.write_samples(samples.data(), samples.size());
  out.close();
}

// Clip i: 1.2–2.6 s of tone, one of 8 lengths.
double clip_length(std::size_t i) { return 1.2 + 0.2 * static_cast<double>(i % 8); }

// Eight files serve any number of clips. Length and pitch must depend on i % 8 alone, as the name
// does: clips 1 and 9 are both clip-1.wav, 1.4 s at 350 Hz.
fs::path clip_file(std::size_t i) {
  const std::string name = "clip-" + std::to_string(i % 8) + ".wav";
  return cached(name, [&](const fs::path& part) { tone(part, clip_length(i), 300 + 50.0 * (i % 8)); });
}

// The speech units: one every `spacing` seconds with a 2.5 s slot (a pause of at least 1.5 s
// between them at the default density); the units at a third and at two thirds get a 4.5 s
// clip, followed closely by a unit of another speaker, which the planner answers with a
// picture extension.
constexpr double SLOT = 2.5;
// Builds the measured units that the planner takes, with ids from 1 and the real path of each
// clip.
Json units(std::size_t count, double spacing, std::vector<fs::path>& long_clips) {
  const fs::path long_clip = cached("clip-long.wav", [](const fs::path& part) { tone(part, 4.5, 700); });
  Json out = Json::array();
  for (std::size_t i = 0; i < count; ++i) {
    const double start = 1.0 + spacing * static_cast<double>(i);
    // With 400 units, 133 and 266 get the long clip, and 134 and 267 are their close followers.
    const bool extended = i == count / 3 || i == 2 * count / 3;
    const bool close_follower = i == count / 3 + 1 || i == 2 * count / 3 + 1;
    // Takes the follower back to the start of the unit before it, then puts it 0.1 s after that
    // unit's slot ends, 2.6 s after its start. The 4.5 s clip therefore has no pause to run into.
    const double slot_start = close_follower ? start - spacing + SLOT + 0.1 : start;
    const fs::path clip = extended ? long_clip : clip_file(i);
    const std::string n = std::to_string(i + 1);
    // The follower's slot is 0.1 s shorter, so it ends 5.0 s after the start of the unit before
    // it. The duration is read back from the WAV file, so the plan rests on the real length.
    out.push_back({{"id", static_cast<int>(i + 1)}, {"text", "line " + n}, {"start", slot_start},
                   {"end", slot_start + SLOT - (close_follower ? 0.1 : 0.0)}, {"speaker_id", close_follower ? 2 : 1},
                   {"translated_text", "第" + n + "句配音字幕"}, {"source_text", "line number " + n},
                   {"audio_key", "speech/" + n + ".wav"}, {"input_digest", "digest-" + n}, {"path", clip.string()},
                   {"actual_duration", wav::Reader(clip).duration()}});
  }
  (void)long_clips;
  return out;
}

// One recorded tool run: working directory, tool, arguments.
struct Recorded {
  std::string cwd;
  std::vector<std::string> argv;
};

// A root whose tools record each run into a file of its own before running the real tool.
fs::path recording_root(const fs::path& log) {
  const fs::path root = CACHE / "recording-root";
  const fs::path tools = root / "exec" / "mac" / platform::architecture();
  fs::create_directories(tools);
  fs::create_directories(root / "assets" / "fonts");
  fs::create_directories(log);
  const fs::path real_root = media::root();
  std::error_code ignored;
  fs::remove(root / "assets" / "fonts" / composition::FONT_FILE, ignored);
  fs::create_symlink(fs::canonical(real_root / "assets" / "fonts" / composition::FONT_FILE),
                     root / "assets" / "fonts" / composition::FONT_FILE);
  for (const char* name : {"ffmpeg", "ffprobe"}) {
    const std::string real = fs::canonical(media::binary(name)).string();
    std::ofstream script(tools / name);
    script << "#!/bin/sh\n{ printf '%s\\0' \"$PWD\" '" << real << "' \"$@\"; } > '" << log.string()
           << "/'$(date +%s%N)-$$.rec\nexec '" << real << "' \"$@\"\n";
    script.close();
    ::chmod((tools / name).c_str(), 0755);
  }
  return root;
}

// Reads the records back in the order the runs started: names begin with the time in nanoseconds,
// so sorting by name sorts by time.
std::vector<Recorded> recorded_runs(const fs::path& log) {
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(log)) files.push_back(entry.path());
  std::sort(files.begin(), files.end());
  std::vector<Recorded> out;
  for (const auto& file : files) {
    std::ifstream in(file, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> fields;
    std::string field;
    // A field counts only once its NUL is read. Empty arguments are kept as empty strings, so the
    // positions of the others stay right.
    for (char c : bytes) {
      if (c == '\0') {
        fields.push_back(field);
        field.clear();
      } else {
        field += c;
      }
    }
    // A run needs at least the directory and the tool; anything shorter cannot be repeated.
    if (fields.size() < 2) continue;
    out.push_back({fields[0], std::vector<std::string>(fields.begin() + 1, fields.end())});
  }
  return out;
}

int bench_compose(int minutes, std::size_t clips) {
  const double source_seconds = minutes * 60.0;
  const std::string tag = std::to_string(minutes) + "min";
  const fs::path picture = cached("silent-" + tag + "-720p.mp4", [&](const fs::path& part) {
    ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=1280x720:rate=25:duration=" + std::to_string(minutes * 60), "-c:v",
            "libx264", "-preset", "ultrafast", "-crf", "30", "-pix_fmt", "yuv420p", part.string()});
  });
  const fs::path background = cached("background-" + tag + ".wav", [&](const fs::path& part) {
    ffmpeg({"-f", "lavfi", "-i", "anoisesrc=color=pink:amplitude=0.05:duration=" + std::to_string(minutes * 60),
            "-ac", "1", "-ar", "32000", "-c:a", "pcm_s16le", part.string()});
  });
  std::vector<fs::path> long_clips;
  const Json measured = units(clips, (source_seconds - 6.0) / static_cast<double>(clips), long_clips);
  const Json plan = timeline::local_video_plan(measured, source_seconds);
  std::printf("source %d min 720p, %zu clips, %zu windows, output %.3f s, fit workers %u\n", minutes, clips,
              plan["retiming"].size(), plan["output_duration"].get<double>(), media::fit_workers());
  const Json manifest = {{"timing_version", 4}, {"planned_segments", plan["segments"]},
                         {"retiming", plan["retiming"]}, {"output_duration", plan["output_duration"]}};
  Json speech = measured;
  for (Json& unit : speech) unit.erase("actual_duration");

  const fs::path workspace = CACHE / ("workspace-" + tag);
  fs::remove_all(workspace);
  fs::create_directories(workspace);

  // The composition, through tools that record each run (their few milliseconds of shell
  // start count against the client here).
  const fs::path log = CACHE / ("runs-" + tag);
  fs::remove_all(log);
  const fs::path recording = recording_root(log);
  media::set_root(recording);
  ::sync();
  const double cpu_before = cpu_seconds();
  auto start = std::chrono::steady_clock::now();
  composition::compose(workspace, picture, background, speech, source_seconds, {}, std::nullopt, manifest);
  const double total = seconds_since(start);
  const double rss = peak_rss_mib();
  const double client_cpu = cpu_seconds() - cpu_before;
  media::set_root({});
  const auto runs = recorded_runs(log);

  // Each run bare, one after the other.
  ::sync();
  double bare = 0;
  double bare_fits = 0;
  std::size_t fit_runs = 0;
  for (const auto& run : runs) {
    platform::ProcessSpec spec;
    spec.argv = run.argv;
    spec.working_directory = run.cwd;
    const auto one = std::chrono::steady_clock::now();
    const auto done = platform::run_captured(spec, std::chrono::hours(8));
    const double took = seconds_since(one);
    if (done.status != 0) std::fprintf(stderr, "bare run failed: %s\n", done.err.c_str());
    bare += took;
    bool fit = false;
    for (const auto& arg : run.argv) fit = fit || arg.find("fit-") != std::string::npos;
    if (fit) {
      bare_fits += took;
      ++fit_runs;
    }
  }
  std::printf("compose wall time        %.2f s (client's own CPU time %.2f s)\n", total, client_cpu);
  std::printf("bare runs (%zu, one by one) %.2f s, of which %zu fitting runs %.2f s\n", runs.size(), bare, fit_runs,
              bare_fits);
  std::printf("overhead vs bare sum     %+.2f %%\n", (total - bare) / bare * 100);
  std::printf("peak RSS (client)        %.1f MiB\n", rss);
  return 0;
}

int bench_assemble(double hours) {
  const double duration = hours * 3600;
  // Leaves room at the end: 3 hours give 2397 clips, the last starting at 10783 s of 10800, and no
  // clip is longer than 2.6 s.
  const std::size_t count = static_cast<std::size_t>((duration - 10) / 4.5);
  std::vector<fs::path> clips;
  Json segments = Json::array();
  for (std::size_t i = 0; i < count; ++i) {
    clips.push_back(clip_file(i));
    segments.push_back({{"start", 1.0 + 4.5 * static_cast<double>(i)}});
  }
  // The peak never falls, so only its rise over this value can be put down to assemble_voice.
  const double before = peak_rss_mib();
  const fs::path target = CACHE / "voice-long.wav";
  const auto start = std::chrono::steady_clock::now();
  media::assemble_voice(clips, segments, target, duration);
  const double took = seconds_since(start);
  std::printf("assemble_voice %.1f h, %zu clips: %.2f s, peak RSS %.1f MiB (before %.1f MiB), %.0f MiB written\n", hours,
              count, took, peak_rss_mib(), before, static_cast<double>(fs::file_size(target)) / 1048576.0);
  fs::remove(target);
  return 0;
}

// Fits the same clips once with one worker as the baseline, then once for each given number of
// workers.
int bench_fit(std::size_t count, std::vector<unsigned> workers) {
  const fs::path dir = CACHE / "fits";
  fs::create_directories(dir);
  std::vector<double> lengths(count);
  // Also generates missing clips and probes them before any clock starts, so the rounds time the
  // fitting alone.
  for (std::size_t i = 0; i < count; ++i) lengths[i] = media::probe(clip_file(i)).second;
  auto fit_all = [&](unsigned n) {
    const auto start = std::chrono::steady_clock::now();
    // Each index writes a file of its own, so workers never share an output; the eight inputs are
    // shared but only read.
    media::for_each_index(count, n, [&](std::size_t i) {
      // Makes each clip 1.2 times as long as its slot, so there is something to fit: a 2.4 s clip
      // gets 2.0 s.
      const double slot = lengths[i] / 1.2;
      media::fit_measured_audio(clip_file(i), lengths[i], dir / ("fit-" + std::to_string(i) + ".wav"), 0.0, slot,
                                slot + 1, {}, std::nullopt, std::nullopt, false);
    });
    return seconds_since(start);
  };
  const double one = fit_all(1);
  std::printf("%zu fits one by one: %.2f s (%.1f ms each)\n", count, one, one / static_cast<double>(count) * 1000);
  for (const unsigned n : workers) {
    // Going from 40 s to 10 s prints 75 % less; a slower round prints a negative number.
    const double t = fit_all(n);
    std::printf("%zu fits with %u workers: %.2f s (%.0f %% less)\n", count, n, t, (1 - t / one) * 100);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "compose";
  if (mode == "compose")
    return bench_compose(argc > 2 ? std::atoi(argv[2]) : 30, argc > 3 ? static_cast<std::size_t>(std::atoi(argv[3])) : 400);
  if (mode == "assemble") return bench_assemble(argc > 2 ? std::atof(argv[2]) : 3.0);
  if (mode == "fit") {
    std::vector<unsigned> workers;
    // Worker counts start at the fourth argument because the third is the number of clips, which
    // must be given before them.
    for (int i = 3; i < argc; ++i) workers.push_back(static_cast<unsigned>(std::atoi(argv[i])));
    if (workers.empty()) workers = {2, 4, 8};
    return bench_fit(argc > 2 ? static_cast<std::size_t>(std::atoi(argv[2])) : 400, workers);
  }
  // An unknown mode ends here with status 2, before anything is generated.
  std::fprintf(stderr, "usage: compose_bench compose [minutes] [clips] | assemble [hours] | fit [clips] [workers...]\n");
  return 2;
}
