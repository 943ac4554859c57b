// dubloom-tool composition <operation>: the composition functions, their positional
// arguments as one JSON array on standard input (progress callbacks left out), their result
// as JSON on standard output. The filter builders are pure; the file operations run FFmpeg
// on the paths given. compose reports its progress as JSON lines on standard error.
#include "operations.hpp"

#include "common/error.hpp"
#include "composition/composition.hpp"
#include "media/editing.hpp"
#include "subtitle_layout/subtitle_layout.hpp"
#include "timeline/errors.hpp"
#include "timeline/records.hpp"
#include "timing/timing.hpp"

#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>

namespace dubloom::tool {

namespace {

namespace fs = std::filesystem;

using Arguments = ArgumentsOf<std::invalid_argument>;

// Progress of a file operation as one JSON line per report on standard error.
void progress_line(int percent) {
  const std::string line = dump(Json{{"progress", percent}});
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
}

// The retiming sections of the windows over the source as the timing version builds them;
// none without windows.
Json mix_sections(const Json& windows, const Json& source_duration, const Json& timing_version) {
  if (!windows.is_array() || windows.empty()) return Json::array();
  return timing::timing_of_version(timing_version).sections(timeline::to_double(source_duration), windows);
}

const OperationsOf<Arguments>& operations() {
  static const OperationsOf<Arguments> table = {
      // Filter texts.
      {"mix_graph", [](const Arguments& a) {
         a.expect(2, 1, "windows, source_duration, timing_version?");
         return Json(media::mix_graph(mix_sections(a[0], a[1], a.or_null(2))));
       }},
      {"motion_interpolation", [](const Arguments& a) {
         a.expect(2, 0, "stream, output_duration");
         return Json(media::motion_interpolation(a[0], a[1]));
       }},
      {"local_video_filter", [](const Arguments& a) {
         a.expect(4, 0, "stream, source_duration, windows, output_duration");
         return Json(media::local_video_filter(
             a[0], timing::timing_of_version(7).sections(timeline::to_double(a[1]), a[2]), a[3]));
       }},
      // Subtitle files.
      {"stamp", [](const Arguments& a) {
         a.expect(1, 0, "seconds");
         return Json(media::stamp(a.number(0)));
       }},
      {"wrap", [](const Arguments& a) {
         a.expect(1, 1, "text, limit?");
         return Json(subtitle_layout::wrap(a.text(0), a.has(1) ? a.number(1) : subtitle_layout::LINE_LIMIT));
       }},
      {"timecode", [](const Arguments& a) {
         a.expect(1, 0, "seconds");
         return Json(subtitle_layout::timecode(a.number(0)));
       }},
      {"escaped", [](const Arguments& a) {
         a.expect(1, 0, "lines");
         return Json(subtitle_layout::escaped(a[0].get<std::vector<std::string>>()));
       }},
      {"srt_text", [](const Arguments& a) {
         a.expect(1, 0, "rows");
         return Json(media::srt_text(a[0]));
       }},
      {"ass_text", [](const Arguments& a) {
         a.expect(1, 0, "rows");
         return Json(subtitle_layout::ass_text(a[0]));
       }},
      // File operations.
      {"fit_audio", [](const Arguments& a) {
         a.expect(5, 3, "clip, target, start, end, output_duration, trim_start?, trim_end?, allow_slowdown?");
         const bool slowdown = a.has(7) && a[7].get<bool>();
         return Json(media::fit_audio(a.path(0), a.path(1), a.number(2), a.number(3), a.number(4), {},
                                      a.optional(5), a.optional(6), slowdown));
       }},
      {"assemble_voice", [](const Arguments& a) {
         a.expect(4, 0, "clips, segments, target, duration");
         std::vector<fs::path> clips;
         for (const Json& clip : a[0]) clips.push_back(utf8_path(clip.get<std::string>()));
         media::assemble_voice(clips, a[1], a.path(2), a.number(3));
         return Json(path_text(a.path(2)));
       }},
      {"normalize_voice", [](const Arguments& a) {
         a.expect(2, 0, "voice, target");
         media::normalize_voice(a.path(0), a.path(1), {});
         return Json(path_text(a.path(1)));
       }},
      {"mix_audio", [](const Arguments& a) {
         a.expect(4, 3, "voice, background, target, output_duration, windows?, source_duration?, timing_version?");
         return Json(path_text(media::mix_audio(a.path(0), a.path(1), a.path(2), a[3], progress_line,
                                                mix_sections(a.has(4) ? a[4] : Json::array(), a.or_null(5), a.or_null(6)))));
       }},
      {"write_subtitles", [](const Arguments& a) {
         a.expect(2, 0, "directory, rows");
         media::write_subtitles(a.path(0), a[1]);
         return Json{{"srt", path_text(a.path(0) / "subtitles.srt")}, {"ass", path_text(a.path(0) / "subtitles.ass")}};
       }},
      {"compose", [](const Arguments& a) {
         a.expect(5, 2, "workspace, silent, background, clips, source_duration, subtitles?, manifest?");
         return Json(path_text(composition::compose(a.path(0), a.path(1), a.path(2), a[3], a.number(4), progress_line,
                                                    a.optional(5), a.optional(6))));
       }},
  };
  return table;
}

}  // namespace

// The failure object of the current exception: windows a section builder refuses are named as
// the timeline operations name them.
static int composition_failure(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const timeline::PlanningError& e) {
    print(Json{{"error", "PlanningError"}, {"code", e.code()}, {"segments", e.segments()}});
    return 1;
  } catch (const timeline::InvalidValue& e) {
    return fail_message("InvalidValue", e.what());
  } catch (...) {
    return fail(std::current_exception());
  }
}

int composition(const Args& args) {
  return run_operation<Arguments>("composition", operations(), args, false, composition_failure);
}

}  // namespace dubloom::tool
