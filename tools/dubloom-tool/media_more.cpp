// dubloom-tool media <operation>: audio recovery, speech activity and embedded subtitles.
#include "tool.hpp"

#include "audio_activity/activity.hpp"
#include "audio_recovery/recovery.hpp"
#include "media/media.hpp"
#include "subtitles/subtitles.hpp"

#include <charconv>
#include <cstdio>
#include <filesystem>
#include <stdexcept>

namespace dubloom::tool {

namespace {

// args includes the operation's name, so parse_srt, which takes no operand, passes 1 for both
// bounds.
void need(const Args& args, std::size_t least, std::size_t most, const char* usage) {
  if (args.size() < least || args.size() > most)
    throw std::invalid_argument(std::string("usage: dubloom-tool media ") + usage);
}

void report_progress(int percent) {
  std::fprintf(stderr, "progress %d\n", percent);
  std::fflush(stderr);
}

// The number's kind is dropped here: "15" and "15.0" both give 15.0.
double seconds(const std::string& text) {
  const Json value = parse(text);
  if (!value.is_number()) throw std::invalid_argument("not a number of seconds: " + text);
  return value.get<double>();
}

// from_chars stops at the first character that does not fit, so the end is compared with the end
// of the text: "3x" is refused although 3 was read. Empty text, "-1" and values beyond 64 bits are
// refused as well.
std::int64_t stream_index(const std::string& text) {
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value < 0)
    throw std::invalid_argument("not a stream index: " + text);
  return value;
}

}  // namespace

// The last stop for media operations: a name unknown here throws, and main() reports it with
// status 1.
int media_more(const Args& args) {
  const std::string operation = args.empty() ? "" : args.front();
  if (operation == "recover") {
    need(args, 3, 4, "recover <source video> <target wav> [duration seconds]");
    // Without a duration argument the source is probed for its own length. This and the ffmpeg
    // lookup stand before the try, so a failure in either leaves a file already at the target path
    // alone.
    const double duration = args.size() > 3 ? seconds(args[3]) : media::probe(args[1]).second;
    const auto ffmpeg = media::binary("ffmpeg");
    Json report;
    try {
      report = audio_recovery::recover(args[1], args[2], duration, ffmpeg, report_progress);
    } catch (...) {
      // A failed recovery leaves no track behind that could pass for a rebuilt one.
      std::error_code ignored;
      // The error_code overload does not throw when the removal fails, so the rethrow below still
      // carries the recovery's own exception.
      std::filesystem::remove(args[2], ignored);
      throw;
    }
    print(report);
    return 0;
  }
  if (operation == "read_report") {
    need(args, 2, 2, "read_report <workspace directory>");
    print(audio_recovery::read_report(args[1]));
    return 0;
  }
  if (operation == "analyze") {
    need(args, 2, 2, "analyze <wav>");
    print(Json(audio_activity::analyze(args[1])));
    return 0;
  }
  if (operation == "detect") {
    need(args, 2, 2, "detect <video>");
    // detect() needs the probe's document as well as the file; the duration, the second half of
    // the pair, is not used.
    print(subtitles::detect(args[1], media::probe(args[1]).first));
    return 0;
  }
  if (operation == "tracks") {
    need(args, 2, 2, "tracks <video>");
    print(Json(subtitles::tracks(media::probe(args[1]).first)));
    return 0;
  }
  if (operation == "extract") {
    need(args, 3, 3, "extract <video> <stream index>");
    print(Json(subtitles::extract(args[1], stream_index(args[2]))));
    return 0;
  }
  if (operation == "parse_srt") {
    need(args, 1, 1, "parse_srt  (SRT text on standard input)");
    // Standard input is taken as raw text here, not as JSON, but the size limit in read_stdin()
    // still applies.
    print(Json(subtitles::parse_srt(read_stdin())));
    return 0;
  }
  // Reached with an empty name too, when media was called without an operation.
  throw std::invalid_argument("unknown media operation '" + operation +
                              "'; operations: probe, upload_info, prepare, language_samples, "
                              "reference, recover, read_report, analyze, detect, extract, "
                              "tracks, parse_srt");
}

}  // namespace dubloom::tool
