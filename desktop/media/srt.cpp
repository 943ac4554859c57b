// The SubRip file kept beside the result, written from the same timed rows as the ASS file.
#include "media/editing.hpp"

#include "common/numbers.hpp"
#include "common/text.hpp"
#include "subtitle_layout/subtitle_layout.hpp"

#include <cstdint>
#include <cstdio>

namespace dubloom::media {

namespace {

// Removes "<…>" tags and "{…}" blocks, left to right; an opening character without a later
// closing one stays.
std::string without_markup(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '<' || c == '{') {
      // The search starts after the opener and stops at the first matching closer: "a{b}c" becomes
      // "ac", while "1 < 2" keeps its sign.
      const auto close = text.find(c == '<' ? '>' : '}', i + 1);
      if (close != std::string::npos) {
        i = close;
        continue;
      }
    }
    out += c;
  }
  return out;
}

double seconds_field(const Json& row, const char* key) {
  if (!row.is_object() || !row.contains(key) || !row[key].is_number())
    throw std::invalid_argument(std::string("subtitle row without a numeric \"") + key + "\"");
  return row[key].get<double>();
}

}  // namespace

// Rounding to whole milliseconds comes before the split, so a carry reaches every field: 59.9996 s
// becomes 60000 ms and prints 00:01:00,000. Hours are not wrapped.
std::string stamp(double seconds) {
  const std::int64_t ms = round_half_even(seconds * 1000);
  char buffer[48];
  std::snprintf(buffer, sizeof buffer, "%02lld:%02lld:%02lld,%03lld", static_cast<long long>(ms / 3600000),
                static_cast<long long>(ms / 60000 % 60), static_cast<long long>(ms / 1000 % 60),
                static_cast<long long>(ms % 1000));
  return buffer;
}

std::string srt_cleaned(const Json& row) {
  const std::string joined =
      without_markup(subtitle_layout::translated_text(row) + "\n" + subtitle_layout::source_text(row));
  std::string lines;
  lines.reserve(joined.size());
  for (const char c : joined) {
    if (c == '\r') continue;
    // An empty line would end the cue early for an SRT reader, so runs of line feeds shrink to
    // one; carriage returns are already dropped, so CRLF runs shrink too.
    if (c == '\n' && !lines.empty() && lines.back() == '\n') continue;
    lines += c;
  }
  // Also takes off the joining line feed when the translation or the source is empty.
  return strip(lines);
}

std::string srt_text(const Json& rows) {
  std::string out;
  std::size_t i = 0;
  for (const Json& row : rows) {
    // Together with the line feed ending the previous cue, this makes the blank line between cues.
    if (i > 0) out += '\n';
    out += std::to_string(i + 1) + "\n" + stamp(seconds_field(row, "start")) + " --> " +
           stamp(seconds_field(row, "end")) + "\n" + srt_cleaned(row) + "\n";
    ++i;
  }
  return out;
}

void write_subtitles(const std::filesystem::path& directory, const Json& rows) {
  // The text is complete before the write starts, so a row without numeric times throws with
  // neither file touched.
  subtitle_layout::write_text_file(directory / "subtitles.srt", srt_text(rows));
  subtitle_layout::write_ass(directory / "subtitles.ass", rows);
}

}  // namespace dubloom::media
