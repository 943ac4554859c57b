/*
 * Chooses one text subtitle stream from an FFprobe document, has FFmpeg convert it to SRT, and
 * turns the output into timed rows with a mono or dual verdict. detect drives the whole path: it
 * selects the stream, extract runs the tool and checks its bytes, parse_srt cuts the text into
 * blocks, headers and cleaned cues, and suggestion samples the resulting rows. Parsing works on
 * decoded UTF-32, and the helpers pass views into that one buffer, so it has to outlive them.
 * Extraction and parsing failures travel as ClientError, which detect turns into the fallback
 * manifest and direct callers of extract or parse_srt receive.
 */
#include "subtitles/subtitles.hpp"

#include "common/error.hpp"
#include "common/text.hpp"
#include "media/media.hpp"
#include "platform/process.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <set>

namespace dubloom::subtitles {
namespace {

constexpr auto EXTRACT_LIMIT = std::chrono::seconds(90);
constexpr std::size_t SAMPLE_ROWS = 30;

const char* const UNREADABLE = "字幕无法读取，请选择其他字幕轨或使用语音识别";
const char* const EXTRACT_FAILED = "字幕提取失败，请选择其他轨道或使用语音识别";

using Text = std::u32string;
using View = std::u32string_view;

// ASCII digits only: seconds_of relies on this when it subtracts U'0' and when it narrows a stamp
// to char.
bool is_digit(char32_t c) { return c >= U'0' && c <= U'9'; }

// ---- SRT -------------------------------------------------------------------------------------

// The blocks of the text, split at every line feed, white space, line feed run (the last line
// feed of a white-space run closes the separator, as a greedy match would).
std::vector<View> blocks(View text) {
  std::vector<View> out;
  std::size_t begin = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] != U'\n') {
      ++i;
      continue;
    }
    // Looks past this line feed for a second one inside the same white-space run. In "a\n \n\nb"
    // the run after index 1 ends at 5 with its last feed at 4, so the block is "a" and the next
    // one begins at "b".
    std::size_t j = i + 1;
    std::size_t last_feed = std::u32string::npos;
    while (j < text.size() && is_unicode_space(text[j])) {
      if (text[j] == U'\n') last_feed = j;
      ++j;
    }
    // A single line feed is an ordinary line end within a cue. The run just scanned held no other
    // feed, so stepping by one never scans it again.
    if (last_feed == std::u32string::npos) {
      ++i;
      continue;
    }
    out.push_back(text.substr(begin, i - begin));
    // Spaces after the last feed stay at the front of the next block.
    begin = i = last_feed + 1;
  }
  out.push_back(text.substr(begin));
  return out;
}

// A time stamp "H+:MM:SS[,.]F+" starting at `at`; its end, or npos.
std::size_t stamp_end(View text, std::size_t at) {
  // With exactly == 0 this takes one or more digits, otherwise precisely that many. The index may
  // have moved even on failure, which is harmless because the caller then gives up on the stamp.
  auto digits = [&](std::size_t& i, std::size_t exactly) {
    const auto from = i;
    while (i < text.size() && is_digit(text[i]) && (exactly == 0 || i - from < exactly)) ++i;
    return exactly == 0 ? i > from : i - from == exactly;
  };
  auto literal = [&](std::size_t& i, View set) {
    if (i < text.size() && set.find(text[i]) != View::npos) {
      ++i;
      return true;
    }
    return false;
  };
  // The && chain advances i from part to part, so its order is the grammar. "1:02:03,5" read from
  // 0 gives 9. Only digit counts are checked, so minutes above 59 pass.
  std::size_t i = at;
  if (digits(i, 0) && literal(i, U":") && digits(i, 2) && literal(i, U":") && digits(i, 2) &&
      literal(i, U",.") && digits(i, 0))
    return i;
  return View::npos;
}

std::size_t skip_space(View text, std::size_t i) {
  while (i < text.size() && is_unicode_space(text[i])) ++i;
  return i;
}

struct Header {
  View start, end;
  std::size_t text_begin = 0;  // just after the header line's line feed
};

// The first cue header anywhere in the block, in time linear in the block: a time stamp
// takes the whole run of digits before its first colon, so a header can only start where a
// run of digits starts; and once a header lacks its line feed, every later one lacks it too.
bool find_header(View block, Header& header) {
  for (std::size_t at = 0; at < block.size(); ++at) {
    // Starting inside a digit run would find a shortened hour field, such as "2:00:00,0" within
    // "12:00:00,0".
    if (!is_digit(block[at]) || (at > 0 && is_digit(block[at - 1]))) continue;
    const auto first = stamp_end(block, at);
    if (first == View::npos) continue;
    auto i = skip_space(block, first);
    if (block.substr(i, 3) != U"-->") continue;
    const auto second_at = skip_space(block, i + 3);
    const auto second = stamp_end(block, second_at);
    if (second == View::npos) continue;
    // Anything between the second stamp and the line feed, such as position settings, is ignored.
    const auto feed = block.find(U'\n', second);
    if (feed == View::npos) return false;
    header = {block.substr(at, first - at), block.substr(second_at, second - second_at), feed + 1};
    return true;
  }
  return false;
}

// Seconds of "H+:MM:SS[,.]F+": hours × 3600 + minutes × 60 as an exact integer, then the
// seconds with their fraction added as a double.
double seconds_of(View stamp) {
  // Expects a stamp accepted by stamp_end, so both colons exist and the other characters are
  // digits or the fraction mark. "1:02:03,5" becomes 3720 + 3.5 = 3723.5.
  const auto first = stamp.find(U':');
  const auto second = stamp.find(U':', first + 1);
  const View hours = stamp.substr(0, first);
  const View minutes = stamp.substr(first + 1, second - first - 1);
  std::string seconds(stamp.begin() + static_cast<std::ptrdiff_t>(second) + 1, stamp.end());
  // from_chars accepts only a point as the decimal mark, whatever the locale; with a comma left
  // in, it would stop there and lose the fraction.
  std::replace(seconds.begin(), seconds.end(), ',', '.');  // ASCII only: narrowing is exact
  double fraction = 0;
  std::from_chars(seconds.data(), seconds.data() + seconds.size(), fraction);
  unsigned __int128 m = 0;
  for (const char32_t c : minutes) m = m * 10 + (c - U'0');
  if (hours.size() > 30) {  // far beyond any real hour count: a finite approximation
    const std::string text(hours.begin(), hours.end());
    double h = 0;
    std::from_chars(text.data(), text.data() + text.size(), h);
    return h * 3600 + static_cast<double>(m * 60) + fraction;
  }
  // Thirty digits stay below 10^30, and times 3600 that is below 3.6 × 10^33, well within 128
  // bits.
  unsigned __int128 whole = 0;
  for (const char32_t c : hours) whole = whole * 10 + (c - U'0');
  return static_cast<double>(whole * 3600 + m * 60) + fraction;
}

// The cue text without "<…>" tags and "{…}" override groups, trimmed.
std::string clean(View text) {
  auto remove = [](View in, char32_t open, char32_t close) {
    Text out;
    out.reserve(in.size());
    std::size_t i = 0;
    while (i < in.size()) {
      if (in[i] == open) {
        // Stops at the nearest closing mark, so nesting is not tracked: "<<b>" is removed as one
        // tag.
        const auto stop = in.find(close, i + 1);
        if (stop == View::npos) break;  // nothing after this is closed either
        i = stop + 1;
        continue;
      }
      out.push_back(in[i++]);
    }
    // After the break, i still points at the unclosed opening mark, so the rest is kept literally
    // and "a < b" survives. After a full pass this appends nothing.
    out.append(in.substr(i));
    return out;
  };
  const Text untagged = remove(text, U'<', U'>');
  // Runs on the untagged text, so a group that had a tag inside it still goes: "{<b>x}" becomes
  // "{x}" and then nothing.
  const Text plain = remove(untagged, U'{', U'}');
  return strip(encode_utf8(plain));
}

// ---- scripts ---------------------------------------------------------------------------------

enum Script { NONE, CJK, CYRILLIC, LATIN };

// One CJK character decides the line at once, so "你好 OK" is CJK. Kana and Hangul share that class,
// which means Chinese beside Japanese counts as one script. Digits and punctuation alone give
// NONE.
Script script_of(View line) {
  bool cyrillic = false, latin = false;
  for (const char32_t c : line) {
    if ((c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3040 && c <= 0x30FF) || (c >= 0xAC00 && c <= 0xD7AF))
      return CJK;
    if (c >= 0x0400 && c <= 0x04FF) cyrillic = true;
    if ((c >= U'A' && c <= U'Z') || (c >= U'a' && c <= U'z')) latin = true;
  }
  return cyrillic ? CYRILLIC : latin ? LATIN : NONE;
}

bool line_break(char32_t c) {
  switch (c) {
    case U'\n': case U'\r': case 0x0B: case 0x0C: case 0x1C: case 0x1D: case 0x1E:
    case 0x85: case 0x2028: case 0x2029:
      return true;
    default:
      return false;
  }
}

// Scripts are compared between lines, not within one: "你好\nHello" is bilingual, while "Hello 你好"
// on a single line counts as CJK alone.
bool bilingual(const std::string& text) {
  const Text decoded = decode_utf8(text);
  std::set<Script> seen;
  std::size_t begin = 0;
  // Runs one step past the end so that the last line, which has no break after it, is judged too.
  for (std::size_t i = 0; i <= decoded.size(); ++i) {
    if (i < decoded.size() && !line_break(decoded[i])) continue;
    const auto script = script_of(View(decoded).substr(begin, i - begin));
    if (script != NONE) seen.insert(script);
    begin = i + 1;
  }
  return seen.size() >= 2;
}

// ---- FFprobe documents -----------------------------------------------------------------------

const Json& member(const Json& object, const char* key) {
  // A shared empty object stands in for whatever is absent, so lookups can be nested without
  // checks in between. The result is otherwise a reference into the document, valid only as long
  // as that is.
  static const Json empty = Json::object();
  if (!object.is_object()) return empty;
  const auto found = object.find(key);
  return found == object.end() ? empty : *found;
}

// A string tag of a stream; empty when absent or not text.
std::string tag(const Json& stream, const char* key) {
  const auto& value = member(member(stream, "tags"), key);
  return value.is_string() ? value.get<std::string>() : std::string();
}

// Accepts numbers as well as booleans because FFprobe writes dispositions as 0 or 1. An absent
// flag is false.
bool flag(const Json& stream, const char* key) {
  const auto& value = member(member(stream, "disposition"), key);
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number()) return value.get<double>() != 0;
  return false;
}

std::string text_field(const Json& stream, const char* key) {
  const auto& value = member(stream, key);
  return value.is_string() ? value.get<std::string>() : std::string();
}

const Json& streams_of(const Json& data) {
  static const Json none = Json::array();
  const auto& streams = member(data, "streams");
  return streams.is_array() ? streams : none;
}

bool text_codec(const Json& stream) {
  const auto codec = text_field(stream, "codec_name");
  return std::find(TEXT_CODECS.begin(), TEXT_CODECS.end(), codec) != TEXT_CODECS.end();
}

// Strict UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
bool valid_utf8(std::string_view text) {
  std::size_t i = 0;
  const auto byte = [&](std::size_t at) { return static_cast<unsigned char>(text[at]); };
  while (i < text.size()) {
    const auto c = byte(i);
    std::size_t extra;
    // Only the second byte has a range that depends on the lead byte; later ones are always 80 to
    // BF. ED A0 80, a surrogate, fails because A0 exceeds the 9F limit set for ED.
    unsigned char low = 0x80, high = 0xBF;
    if (c < 0x80) { ++i; continue; }
    if (c >= 0xC2 && c <= 0xDF) extra = 1;
    else if (c == 0xE0) { extra = 2; low = 0xA0; }
    else if (c == 0xED) { extra = 2; high = 0x9F; }
    else if (c >= 0xE1 && c <= 0xEF) extra = 2;
    else if (c == 0xF0) { extra = 3; low = 0x90; }
    else if (c == 0xF4) { extra = 3; high = 0x8F; }
    else if (c >= 0xF1 && c <= 0xF3) extra = 3;
    else return false;
    // i + extra is the index of the sequence's last byte, so a sequence cut off by the end of the
    // text is refused before it is read.
    if (i + extra >= text.size()) return false;
    if (byte(i + 1) < low || byte(i + 1) > high) return false;
    for (std::size_t k = 2; k <= extra; ++k)
      if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return false;
    i += extra + 1;
  }
  return true;
}

}  // namespace

// Used implicitly when detect converts its vector of rows with Json(rows).
void to_json(Json& out, const Row& row) {
  out = Json::object();
  out["id"] = row.id;
  out["start"] = row.start;
  out["end"] = row.end;
  out["text"] = row.text;
}

void to_json(Json& out, const Track& track) {
  out = Json::object();
  out["index"] = track.index;
  out["language"] = track.language;
  out["title"] = track.title;
  out["supported"] = track.supported;
}

std::vector<Row> parse_srt(std::string_view input) {
  std::string without_returns;
  without_returns.reserve(input.size());
  for (const char c : input)
    if (c != '\r') without_returns.push_back(c);
  // The blocks and header stamps below are views into this string, so it must stay alive and
  // unchanged through the loop.
  const Text text = decode_utf8(strip(without_returns));

  std::vector<Row> rows;
  for (const View block : blocks(text)) {
    Header header;
    // A block without a header is dropped, including text that a blank line separates from its own
    // cue.
    if (!find_header(block, header)) continue;
    auto cleaned = clean(block.substr(header.text_begin));
    if (cleaned.empty()) continue;
    // The id is the row count before insertion, so skipped cues leave no gaps: if the second of
    // three cues is empty, the others get 0 and 1.
    rows.push_back({static_cast<std::int64_t>(rows.size()), seconds_of(header.start),
                    seconds_of(header.end), std::move(cleaned)});
  }
  if (rows.empty()) throw ClientError(UNREADABLE);
  return rows;
}

std::string suggestion(const std::vector<Row>& rows) {
  const auto sample = std::min(rows.size(), SAMPLE_ROWS);
  std::size_t dual = 0;
  for (std::size_t i = 0; i < sample; ++i)
    if (bilingual(rows[i].text)) ++dual;
  // Doubling avoids rounding: of 5 rows, 3 bilingual ones give 6 >= 5 and "dual", 2 give "mono".
  // Without the sample > 0 test, an empty list would be "dual".
  return sample > 0 && 2 * dual >= sample ? "dual" : "mono";
}

std::vector<Track> tracks(const Json& data) {
  std::vector<Track> out;
  for (const auto& stream : streams_of(data)) {
    if (text_field(stream, "codec_type") != "subtitle") continue;
    Track track;
    // at() throws when the index is absent, so no track is listed under a made-up number.
    track.index = stream.at("index").get<std::int64_t>();
    track.language = tag(stream, "language");
    if (track.language.empty()) track.language = "未知";
    track.title = tag(stream, "title");
    track.supported = text_codec(stream);
    out.push_back(std::move(track));
  }
  return out;
}

Json fallback_manifest() {
  Json manifest;
  manifest["subtitle_mode"] = "none";
  manifest["segments"] = Json::array();
  manifest["subtitle_language"] = "unknown";
  return manifest;
}

std::vector<Row> extract(const std::filesystem::path& path, std::int64_t index) {
  platform::ProcessSpec command;
  // "0:" plus the index selects by position among all streams of the input, not among its
  // subtitles, which matches FFprobe's "index". The final "-" sends the SRT to standard output,
  // where it is captured.
  command.argv = {media::binary("ffmpeg"), "-v", "error", "-i", path_text(path),
               "-map", "0:" + std::to_string(index), "-f", "srt", "-"};
  const auto done = platform::run_captured(command, EXTRACT_LIMIT);
  // Checked before the output is used, so a partial conversion is never parsed as a complete
  // track.
  if (done.timed_out || done.status != 0) throw ClientError(EXTRACT_FAILED);
  std::string_view out = done.out;
  if (out.starts_with("\xEF\xBB\xBF")) out.remove_prefix(3);
  if (!valid_utf8(out)) throw ClientError(EXTRACT_FAILED);
  return parse_srt(out);
}

Json detect(const std::filesystem::path& path, const Json& metadata) {
  const auto& streams = streams_of(metadata);
  // These hold pointers into metadata, which avoids copying streams.
  std::vector<const Json*> candidates, defaults, matching;
  for (const auto& stream : streams)
    if (text_field(stream, "codec_type") == "subtitle" && text_codec(stream) && !flag(stream, "forced"))
      candidates.push_back(&stream);
  for (const auto* stream : candidates)
    if (flag(*stream, "default")) defaults.push_back(stream);

  std::string audio_language;
  for (const auto& stream : streams) {
    if (text_field(stream, "codec_type") != "audio") continue;
    audio_language = tag(stream, "language");
    // Only the first audio stream counts, even when it has no language tag.
    break;
  }
  if (!audio_language.empty())
    for (const auto* stream : candidates)
      if (tag(*stream, "language") == audio_language) matching.push_back(stream);

  // A unique language match wins, then a unique default, then a sole candidate. With two "eng"
  // tracks, a default "chi" track and "eng" audio, matching holds two, so the "chi" track is
  // taken.
  const auto& selection = matching.size() == 1 ? matching : defaults.size() == 1 ? defaults : candidates;
  if (selection.size() != 1) return fallback_manifest();
  const Json& chosen = *selection.front();

  std::vector<Row> rows;
  try {
    rows = extract(path, chosen.at("index").get<std::int64_t>());
  } catch (const ClientError&) {
    return fallback_manifest();
  }
  const auto mode = suggestion(rows);
  const auto language = tag(chosen, "language");
  Json manifest;
  manifest["subtitle_mode"] = mode;
  // Rows are passed on only for a single-language track; a dual one reports its mode with an empty
  // list.
  manifest["segments"] = mode == "mono" ? Json(rows) : Json::array();
  manifest["subtitle_language"] = language.empty() ? "unknown" : language;
  return manifest;
}

}  // namespace dubloom::subtitles
