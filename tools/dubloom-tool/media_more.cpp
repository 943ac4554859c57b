// dubloom-tool media <operation>: audio recovery, speech activity and embedded subtitles.
#include "tool.hpp"

#include "audio_activity/activity.hpp"
#include "audio_recovery/recovery.hpp"
#include "common/text.hpp"
#include "media/media.hpp"
#include "subtitles/subtitles.hpp"

#include <charconv>
#include <cstdio>
#include <filesystem>
#include <stdexcept>

namespace dubloom::tool {

namespace {

// Parsed as JSON, so "12" and "12.5" both pass and come back as a double, while a quoted number is
// refused.
double seconds(const std::string& text) {
  const Json value = parse(text);
  if (!value.is_number()) throw std::invalid_argument("not a number of seconds: " + text);
  return value.get<double>();
}

// The whole text must be one decimal integer from 0 up. from_chars stops at the first foreign
// character, so "2x" is caught by the end test; empty text or an overflowing value sets the error,
// and "-1" parses but fails the sign test.
std::int64_t stream_index(const std::string& text) {
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value < 0)
    throw std::invalid_argument("not a stream index: " + text);
  return value;
}

}  // namespace

// The second half of the table that media() searches, with the same counting of words: parse_srt
// takes 1, its name alone, because its text comes from standard input.
const WordOperations& media_more_operations() {
  static const WordOperations table = {
      {"recover", {"recover <source video> <target wav> [duration seconds]", 3, 4, [](const Args& args) {
         const std::filesystem::path source = utf8_path(args[1]), target = utf8_path(args[2]);
         // The source is probed for its duration only when none is given on the command line.
         const double duration = args.size() > 3 ? seconds(args[3]) : media::probe(source).second;
         // Looked up before the try block, so a failure here or in the probe leaves an existing
         // target file alone.
         const auto ffmpeg = media::binary("ffmpeg");
         try {
           return audio_recovery::recover(source, target, duration, ffmpeg, progress_words);
         } catch (...) {
           // A failed recovery leaves no track behind that could pass for a rebuilt one.
           std::error_code ignored;
           // With the error_code overload a file that is missing or cannot be removed raises no
           // filesystem error, so the recovery's own exception is the one that the rethrow passes
           // on.
           std::filesystem::remove(target, ignored);
           throw;
         }
       }}},
      {"read_report", {"read_report <workspace directory>", 2, 2,
                       [](const Args& args) { return audio_recovery::read_report(utf8_path(args[1])); }}},
      {"analyze", {"analyze <wav>", 2, 2, [](const Args& args) { return Json(audio_activity::analyze(utf8_path(args[1]))); }}},
      {"detect", {"detect <video>", 2, 2,
                  [](const Args& args) { return subtitles::detect(utf8_path(args[1]), media::probe(utf8_path(args[1])).first); }}},
      {"tracks", {"tracks <video>", 2, 2,
                  [](const Args& args) { return Json(subtitles::tracks(media::probe(utf8_path(args[1])).first)); }}},
      {"extract", {"extract <video> <stream index>", 3, 3,
                   [](const Args& args) { return Json(subtitles::extract(utf8_path(args[1]), stream_index(args[2]))); }}},
      {"parse_srt", {"parse_srt  (SRT text on standard input)", 1, 1,
                     [](const Args&) { return Json(subtitles::parse_srt(read_stdin())); }}},
  };
  return table;
}

}  // namespace dubloom::tool
