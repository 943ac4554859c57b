// Embedded subtitles: picks the one usable text subtitle track of a source video, extracts it
// as SRT, parses it and judges whether it is monolingual or bilingual.
#pragma once

#include "common/json.hpp"

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace dubloom::subtitles {

// FFprobe codec names of text subtitles; every other subtitle codec is never a candidate.
inline constexpr std::array<std::string_view, 6> TEXT_CODECS = {"ass",    "ssa",     "text",
                                                                "subrip", "webvtt", "mov_text"};

struct Row {
  std::int64_t id = 0;  // position among the accepted rows, from 0
  double start = 0;
  double end = 0;
  std::string text;  // cleaned; lines separated by "\n"
};

struct Track {
  std::int64_t index = 0;
  std::string language;  // "未知" when untagged
  std::string title;
  bool supported = false;  // a text codec
};

void to_json(Json& out, const Row& row);
void to_json(Json& out, const Track& track);

// The subtitle streams of an FFprobe document, in stream order.
std::vector<Track> tracks(const Json& data);

// The subtitle manifest {"subtitle_mode", "segments", "subtitle_language"} of a source video
// and its FFprobe document. Every ClientError below (missing tool, failed extraction,
// unreadable SRT) gives the "none" manifest; a tool that cannot be started at all is not
// caught.
Json detect(const std::filesystem::path& path, const Json& metadata);

// The manifest used whenever no single usable track exists.
Json fallback_manifest();

// The rows of stream `index` of the file, through FFmpeg's SRT conversion (90 s limit).
std::vector<Row> extract(const std::filesystem::path& path, std::int64_t index);

// The rows of SRT text (at least one); ClientError when no cue has usable text. Time is
// linear in the text, and every cue is read however many there are (a 12-hour file with a cue
// every half second has 86,400).
std::vector<Row> parse_srt(std::string_view text);

// "dual" when at least half of the first 30 rows carry lines of two scripts, else "mono".
std::string suggestion(const std::vector<Row>& rows);

}  // namespace dubloom::subtitles
