// The final composition: measure the clips, verify or make the plan, fit every clip, write
// the subtitle files, build the voice track, mix it over the retimed background and encode
// the retimed, subtitled picture with the mix into "final.mp4".
#include "composition/composition.hpp"

#include "common/full_disk.hpp"
#include "common/text.hpp"
#include "common/wav.hpp"
#include "media/editing.hpp"
#include "media/root.hpp"
#include "platform/files.hpp"
#include "timeline/records.hpp"
#include "timing/timing.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace dubloom::composition {

namespace fs = std::filesystem;
using namespace media;

namespace {

const char* const NOTHING_TO_COMPOSE = "配音和字幕产物为空";
const char* const PAST_DEADLINE = "变速后的实际配音超出视频时间，未截断台词";
const char* const MISSING_FONT = "安装包缺少字幕字体，请重新安装完整版本";

constexpr double END_TOLERANCE = 0.01;
constexpr const char* STAGED_VIDEO = "composing-final.mp4";

// Each stage of the composition owns a band of the one percentage; the value never goes back.
class Bands {
 public:
  explicit Bands(const Progress& report) : report_(report) {}
  void at(int percent) {
    percent = std::min(percent, 99);
    if (percent <= last_) return;
    last_ = percent;
    if (report_) report_(percent);
  }
  // A callback that maps 0–100 of one run onto [from, to].
  Progress band(int from, int to) {
    return [this, from, to](int percent) {
      at(from + (std::clamp(percent, 0, 100) * (to - from)) / 100);
    };
  }
  void share(int from, int to, std::size_t done, std::size_t total) {
    if (total > 0) at(from + static_cast<int>((done * static_cast<std::size_t>(to - from)) / total));
  }

 private:
  const Progress& report_;
  int last_ = -1;
};

bool has_items(const std::optional<Json>& list) { return list && list->is_array() && !list->empty(); }

std::optional<Json> present_field(const Json& record, const char* key) {
  const Json* value = timeline::find_field(record, key);
  if (!value || value->is_null()) return std::nullopt;
  return *value;
}

bool same_group(const Json& previous, const Json& current) {
  const Json* a = timeline::find_field(previous, "timing_group");
  const Json* b = timeline::find_field(current, "timing_group");
  return a && b && !a->is_null() && !b->is_null() && timeline::same_value(*a, *b);
}

const Json* first_video_stream(const Json& document) {
  const Json* streams = timeline::find_field(document, "streams");
  if (!streams || !streams->is_array()) return nullptr;
  for (const Json& stream : *streams)
    if (stream.is_object() && stream.value("codec_type", Json()) == "video") return &stream;
  return nullptr;
}


// What fitting one clip at its planned slot left: the slot's length, the fitted length, or
// the failure (raised only when the walk in plan order reaches the clip).
struct Fit {
  std::exception_ptr failure;
  double slot_length = 0;
  double duration = 0;  // of the fitted clip
  bool done = false;
};

void remove_quietly(const fs::path& path) {
  std::error_code ignored;
  fs::remove(path, ignored);
}

}  // namespace

namespace {

fs::path compose_files(const fs::path& workspace_in, const fs::path& silent_in, const fs::path& background_in,
                       const Json& clips, double source_duration, const Progress& report,
                       const std::optional<Json>& subtitles, const std::optional<Json>& manifest) {
  const fs::path workspace = fs::absolute(workspace_in);
  const fs::path silent = fs::absolute(silent_in);
  const fs::path background = fs::absolute(background_in);
  Bands progress(report);

  const bool with_clips = clips.is_array() && !clips.empty();
  if (!with_clips && !has_items(subtitles)) throw ClientError(NOTHING_TO_COMPOSE);
  const std::size_t clip_count = with_clips ? clips.size() : 0;
  const unsigned workers = fit_workers();

  // 1. Measure every clip.
  Json measured = Json::array();
  {
    std::vector<double> durations(clip_count);
    std::vector<std::exception_ptr> failures(clip_count);
    for_each_index(
        clip_count, workers,
        [&](std::size_t i) {
          try {
            durations[i] = probe(utf8_path(clips[i].at("path").get<std::string>())).second;
          } catch (...) {
            failures[i] = std::current_exception();
          }
        },
        [&](std::size_t done) { progress.share(0, 5, done, clip_count); });
    for (std::size_t i = 0; i < clip_count; ++i) {
      if (failures[i]) std::rethrow_exception(failures[i]);
      Json unit = timeline::copy_with_room(clips[i], 1);
      timeline::set_field(unit, "actual_duration", durations[i]);
      measured.push_back(std::move(unit));
    }
  }

  // 2. The plan: the manifest verified against the measured clips, or one made here.
  const timing::TimingVersion& version = timing::timing_of(manifest);
  const Json source_total = source_duration;
  timing::VerifiedPlan plan = version.plan(measured, source_total, manifest);
  Json& segments = plan.segments;
  const Json windows = plan.windows;
  const Json output_duration = plan.output_duration;
  const double output_seconds = timeline::to_double(output_duration);

  const Json subtitle_segments = version.subtitle_segments(subtitles ? *subtitles : Json(), plan, manifest.has_value());

  // 3. Fit every clip. The tempo of a clip depends on its slot's length only, which group
  // continuation keeps, so the FFmpeg runs go ahead side by side at the planned slots; the
  // checks then walk the clips in order with the continued slots, and a clip whose tempo
  // comes out different there is fitted again.
  const bool slowdown = version.slows_down();
  const std::size_t count = segments.size();
  std::vector<fs::path> fitted_paths(count);
  std::vector<Fit> fits(count);
  std::vector<double> clip_durations(count);
  auto clip_of = [&](const Json& segment) { return utf8_path(segment.at("path").get<std::string>()); };
  auto fit = [&](std::size_t i, double start, double end, const Progress& band) {
    const Json& segment = segments[i];
    return fit_measured_audio(clip_of(segment), clip_durations[i], fitted_paths[i], start, end, output_seconds,
                              band, present_field(segment, "trim_audio_start"),
                              present_field(segment, "trim_audio_end"), slowdown);
  };
  // The measured length of each clip, by its path (the plan's own "actual_duration" may be
  // the manifest's figure rather than what was measured here).
  std::map<std::string, double> measured_by_path;
  for (const Json& unit : measured)
    measured_by_path.emplace(unit.at("path").get<std::string>(), unit.at("actual_duration").get<double>());
  for (std::size_t i = 0; i < count; ++i) {
    fitted_paths[i] = workspace / utf8_path("fit-" + std::to_string(i) + ".wav");
    const auto found = measured_by_path.find(segments[i].at("path").get<std::string>());
    clip_durations[i] = found != measured_by_path.end() ? found->second : probe(clip_of(segments[i])).second;
  }

  for_each_index(
      count, workers,
      [&](std::size_t i) {
        Fit& result = fits[i];
        try {
          const double start = timeline::number_field(segments[i], "start");
          const double end = timeline::number_field(segments[i], "end");
          result.slot_length = end - start;
          // At the planned slot with the end check left to the walk below: the slot is
          // shifted to output 0 so that only its length counts here.
          result.duration = fit(i, 0.0, end - start, {});
          result.done = true;
        } catch (...) {
          result.failure = std::current_exception();
        }
      },
      [&](std::size_t done) { progress.share(5, 35, done, count); });

  for (std::size_t i = 0; i < count; ++i) {
    Json& segment = segments[i];
    double start = timeline::number_field(segment, "start");
    double end = timeline::number_field(segment, "end");
    if (i > 0 && same_group(segments[i - 1], segment)) {
      const double continued = timeline::number_field(segments[i - 1], "end") +
                               timeline::number_field_or(segment, "gap_before", 0.0);
      end += continued - start;
      start = continued;
    }
    check_slot(start, end, output_seconds);
    double duration = 0;
    if (fits[i].done && end - start == fits[i].slot_length) {
      duration = fits[i].duration;
      check_fitted_end(start, duration, output_seconds);
    } else if (fits[i].failure && end - start == fits[i].slot_length) {
      std::rethrow_exception(fits[i].failure);
    } else {
      duration = fit(i, start, end, {});
    }
    const double actual_end = start + duration;
    const double deadline = timeline::number_field(segment, "deadline");
    if (actual_end > std::min(output_seconds, deadline) + END_TOLERANCE)
      throw ClientError(PAST_DEADLINE, "SPEECH_TOO_LONG");
    timeline::set_field(segment, "start", start);
    timeline::set_field(segment, "end", actual_end);
  }

  // 4. The fitted plan checked against the manifest where the version asks for it.
  if (manifest) version.check_fitted(segments, *manifest);

  // 5. Subtitles on the output timeline, then both files.
  write_subtitles(workspace, version.subtitles(segments, subtitle_segments, output_duration));
  progress.at(36);

  // 6. The voice track at one steady level.
  const fs::path voice = workspace / "voice.wav";
  const fs::path normalized = workspace / "voice-normalized.wav";
  assemble_voice(fitted_paths, segments, voice, output_seconds);
  progress.at(38);
  normalize_voice(voice, normalized, {});
  progress.at(42);

  // 7. The font beside the subtitles, where the ass filter looks for it.
  const fs::path fonts = workspace / "fonts";
  fs::create_directories(fonts);
  const fs::path shipped = root() / "assets" / "fonts" / FONT_FILE;
  if (!fs::is_regular_file(shipped)) throw ClientError(MISSING_FONT);
  // Copied under a staging name and moved into place, so that a copy cut short by a crash is
  // never taken for the font; one of the wrong size (left by such a crash) is copied again.
  const fs::path font = fonts / FONT_FILE;
  std::error_code size_error;
  if (!fs::is_regular_file(font) || fs::file_size(font, size_error) != fs::file_size(shipped)) {
    fs::path staging = font;
    staging += ".part";
    platform::clear_name(staging);
    fs::copy_file(shipped, staging);  // exclusive: a name taken meanwhile fails it
    fs::rename(staging, font);
  }

  // 8. The picture: HDR tone-mapping and colour tags.
  const ProbeResult picture = probe(silent);
  const Json* stream = first_video_stream(picture.first);
  if (!stream) throw std::runtime_error("the picture file has no video stream");
  const std::string picture_filter = is_hdr(*stream) ? TONE_MAPPING : "";
  const Args colours = colour_arguments(*stream);

  // 9. The mix over the background, cut into the version's sections when there are windows.
  const fs::path mixed = workspace / "mixed.wav";
  const bool with_windows = windows.is_array() && !windows.empty();
  const Json sections = with_windows ? version.sections(timeline::to_double(source_total), windows) : Json::array();
  mix_audio(normalized, background, mixed, output_duration, progress.band(42, 55), sections);

  // 10. The picture filters.
  Args filters;
  if (with_windows && version.picture() == timing::PictureRetiming::sections) {
    filters = {"-filter_complex",
               local_video_filter(*stream, sections, output_duration) + "[retimed]" + picture_filter +
                   "ass=subtitles.ass:fontsdir=fonts[finalvideo]",
               "-map", "[finalvideo]"};
  } else {
    std::string chain = time_filter(windows);
    if (with_windows && version.picture() == timing::PictureRetiming::interpolated_offsets)
      chain += motion_interpolation(*stream, output_duration);
    filters = {"-vf", chain + picture_filter + "ass=subtitles.ass:fontsdir=fonts", "-map", "0:v:0"};
  }

  // 11. The encode, in the workspace so that the subtitles and fonts are found by their
  // relative names. It writes a staging name; "final.mp4" appears only when it completed.
  const fs::path final_video = workspace / FINAL_VIDEO;
  const fs::path staged = workspace / STAGED_VIDEO;
  remove_quietly(final_video);
  Args args = {"-i", silent, "-i", mixed};
  args.insert(args.end(), filters.begin(), filters.end());
  for (Arg arg : {Arg("-map"), Arg("1:a:0"), Arg("-c:v"), Arg("libx264"), Arg("-crf"), Arg(20), Arg("-pix_fmt"),
                  Arg("yuv420p"), Arg("-c:a"), Arg("aac"), Arg("-b:a"), Arg("192k"), Arg("-t"),
                  Arg(output_duration), Arg("-movflags"), Arg("+faststart")})
    args.push_back(std::move(arg));
  args.insert(args.end(), colours.begin(), colours.end());
  args.emplace_back(staged);
  try {
    run(args, progress.band(55, 99), output_seconds, workspace);
    fs::rename(staged, final_video);
  } catch (...) {
    remove_quietly(staged);
    throw;
  }
  return final_video;
}

}  // namespace

fs::path compose(const fs::path& workspace, const fs::path& silent, const fs::path& background, const Json& clips,
                 double source_duration, const Progress& report, const std::optional<Json>& subtitles,
                 const std::optional<Json>& manifest) {
  return naming_full_disk(
      [&] { return compose_files(workspace, silent, background, clips, source_duration, report, subtitles, manifest); });
}

}  // namespace dubloom::composition
