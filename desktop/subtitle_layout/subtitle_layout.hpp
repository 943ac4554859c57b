// The bilingual ASS subtitle file that FFmpeg's ass filter burns into the picture: the
// translated line in a large yellow style ("Target") above the source line in a smaller
// white style ("Source"), both bottom-centred on a 1920 × 1080 script.
#pragma once

#include "common/json.hpp"

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace dubloom::subtitle_layout {

inline constexpr double LINE_LIMIT = 60;     // width units of one line
inline constexpr double WIDE_WIDTH = 1.75;   // width of a CJK or full-width character
inline constexpr char32_t WIDE_FIRST = 0x2E80;
inline constexpr char32_t WIDE_LAST = 0xFFEF;

// The lines of a text broken at white space so that no line is wider than the limit; a CJK
// or full-width character may break anywhere. A token wider than the limit stands alone on
// its line. Never empty: a text with nothing to show gives one empty line.
std::vector<std::string> wrap(std::string_view text, double limit = LINE_LIMIT);

// The ASS time code H:MM:SS.cc of a time in seconds (centiseconds rounded half to even).
std::string timecode(double seconds);

// The event text of the lines: "\", "{" and "}" become their full-width forms so that no
// text acts as an override, and the lines are joined by the forced break "\N".
std::string escaped(const std::vector<std::string>& lines);

// The translated text of a timed subtitle row ("translated_text" when present, else "text")
// and its source text ("source_text" when present, else empty).
std::string translated_text(const Json& row);
std::string source_text(const Json& row);

// The whole ASS file for the timed subtitle rows ({"start", "end", "text"[,
// "translated_text", "source_text"]}), with line feeds as line ends.
std::string ass_text(const Json& rows);

// Writes ass_text of the rows to the target (UTF-8 without byte-order mark, the platform's
// line separator).
void write_ass(const std::filesystem::path& target, const Json& rows);

// Writes the text to the file, replacing it, with each line feed written as the platform's
// line separator; I/O failures (a full disk included) throw std::system_error.
void write_text_file(const std::filesystem::path& target, std::string_view text);

}  // namespace dubloom::subtitle_layout
