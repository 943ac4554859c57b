/*
 * Turns timed subtitle rows into an ASS script and writes it to disk. Each row's source and
 * translated texts are wrapped by estimated width, flattened, escaped and joined into Dialogue
 * events that share one time span. The translated event's bottom margin grows with the number of
 * source lines, so wrapping has to come before the margin is computed. The script is built in
 * memory with line feeds, which are converted to the platform's separator only on writing.
 */
#include "subtitle_layout/subtitle_layout.hpp"

#include "common/numbers.hpp"
#include "common/text.hpp"
#include "platform/files.hpp"
#include "platform/text_lines.hpp"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <system_error>

namespace dubloom::subtitle_layout {

namespace {

// One contiguous range decides this: a character above U+FFEF, such as an emoji, has width 1 and
// joins the run of narrow characters around it.
bool wide(char32_t c) { return c >= WIDE_FIRST && c <= WIDE_LAST; }
double width(char32_t c) { return wide(c) ? WIDE_WIDTH : 1.0; }

bool only_space(std::u32string_view text) {
  for (const char32_t c : text)
    if (!is_unicode_space(c)) return false;
  return true;
}

std::string two_digits(std::int64_t value) {
  char buffer[8];
  std::snprintf(buffer, sizeof buffer, "%02d", static_cast<int>(value));
  return buffer;
}

// A row's text field as text: strings as they are, null as empty, anything else as JSON.
std::string text_field(const Json& row, const char* key, bool& present) {
  present = false;
  if (!row.is_object()) return {};
  const auto found = row.find(key);
  if (found == row.end()) return {};
  present = true;
  if (found->is_string()) return found->get<std::string>();
  if (found->is_null()) return {};
  return dump(*found);
}

// Each run of line breaks inside a wrapped line becomes one space: an event stays on one
// line of the file.
std::string on_one_line(const std::string& line) {
  std::string out;
  out.reserve(line.size());
  bool in_break = false;
  for (const char c : line) {
    if (c == '\n' || c == '\r') {
      if (!in_break) out += ' ';
      in_break = true;
      continue;
    }
    in_break = false;
    out += c;
  }
  return out;
}

// Inner white space passes through wrap unchanged, so a line feed from the subtitle can still be
// here; written raw, it would cut the Dialogue line in two.
std::string event_text(const std::vector<std::string>& lines) {
  std::vector<std::string> flat;
  flat.reserve(lines.size());
  for (const auto& line : lines) flat.push_back(on_one_line(line));
  return escaped(flat);
}

// WrapStyle 2 turns off the renderer's automatic wrapping, so lines break only at the "\N" written
// here and the line count behind the margin holds. The style names and the order of the event
// fields must match the Dialogue lines built in ass_text.
const char* const HEADER =
    "[Script Info]\n"
    "ScriptType: v4.00+\n"
    "PlayResX: 1920\n"
    "PlayResY: 1080\n"
    "WrapStyle: 2\n"
    "ScaledBorderAndShadow: yes\n"
    "[V4+ Styles]\n"
    "Format: Name, Fontname, Fontsize, PrimaryColour, SecondaryColour, OutlineColour, "
    "BackColour, Bold, Italic, Underline, StrikeOut, ScaleX, ScaleY, Spacing, Angle, "
    "BorderStyle, Outline, Shadow, Alignment, MarginL, MarginR, MarginV, Encoding\n"
    "Style: Target,Noto Sans CJK SC,48,&H0000FFFF,&H0000FFFF,&H00101010,&H80000000,0,0,0,0,"
    "100,100,0,0,1,3,0,2,96,96,100,1\n"
    "Style: Source,Noto Sans CJK SC,36,&H00FFFFFF,&H00FFFFFF,&H00101010,&H80000000,0,0,0,0,"
    "100,100,0,0,1,2,0,2,96,96,44,1\n"
    "[Events]\n"
    "Format: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\n";

constexpr int SOURCE_MARGIN = 44;  // vertical margin of the source block
constexpr int SOURCE_LINE = 44;    // height of one source line
constexpr int BLOCK_GAP = 12;      // space between the source block and the translated lines

double seconds_field(const Json& row, const char* key) {
  if (!row.is_object() || !row.contains(key) || !row[key].is_number())
    throw std::invalid_argument(std::string("subtitle row without a numeric \"") + key + "\"");
  return row[key].get<double>();
}

}  // namespace

// Fills lines greedily, token by token. With the default limit of 60, 34 wide characters measure
// 59.5 and fit; a 35th would make 61.25 and starts the next line.
std::vector<std::string> wrap(std::string_view text, double limit) {
  const std::u32string all = decode_utf8(strip(text));

  // Tokens: one wide character, a run of other visible characters, or a run of white space.
  std::vector<std::u32string_view> tokens;
  const std::u32string_view view(all);
  std::size_t i = 0;
  while (i < view.size()) {
    const char32_t c = view[i];
    std::size_t j = i + 1;
    if (!wide(c)) {
      const bool space = is_unicode_space(c);
      while (j < view.size() && !wide(view[j]) && is_unicode_space(view[j]) == space) ++j;
    }
    tokens.push_back(view.substr(i, j - i));
    i = j;
  }

  std::vector<std::string> lines;
  std::u32string current;
  double current_width = 0;
  auto close = [&] {
    if (!only_space(current)) lines.push_back(strip(encode_utf8(current)));
  };
  for (const auto token : tokens) {
    double token_width = 0;
    for (const char32_t c : token) token_width += width(c);
    // A line holding only white space is not closed here, so an over-wide token joins it instead
    // of leaving an empty line. White space counts towards the width even though close() strips it
    // from the ends.
    if (current_width + token_width > limit && !only_space(current)) {
      close();
      current.clear();
      current_width = 0;
    }
    current += token;
    current_width += token_width;
  }
  close();
  if (lines.empty()) lines.emplace_back();
  return lines;
}

std::string timecode(double seconds) {
  // Rounding to whole centiseconds before splitting lets the carry reach every field: 59.999
  // becomes 6000 and prints as 0:01:00.00, not as 60 seconds.
  const std::int64_t n = round_half_even(seconds * 100);
  const std::int64_t hours = n / 360000;
  return std::to_string(hours) + ":" + two_digits(n / 6000 % 60) + ":" + two_digits(n / 100 % 60) +
         "." + two_digits(n % 100);
}

std::string escaped(const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t k = 0; k < lines.size(); ++k) {
    if (k > 0) out += "\\N";
    // Going byte by byte is enough, since these three ASCII values never occur inside a multi-byte
    // UTF-8 sequence.
    for (const char c : lines[k]) {
      if (c == '\\') out += "＼";
      else if (c == '{') out += "｛";
      else if (c == '}') out += "｝";
      else out += c;
    }
  }
  return out;
}

std::string translated_text(const Json& row) {
  bool present = false;
  std::string text = text_field(row, "translated_text", present);
  // A null or empty "translated_text" counts as present and gives empty text; only a missing key
  // falls back to "text".
  if (present) return text;
  return text_field(row, "text", present);
}

std::string source_text(const Json& row) {
  bool present = false;
  return text_field(row, "source_text", present);
}

std::string ass_text(const Json& rows) {
  std::string out = HEADER;
  bool first = true;
  auto event = [&](const std::string& line) {
    if (!first) out += '\n';
    out += line;
    first = false;
  };
  for (const Json& row : rows) {
    const auto source_lines = wrap(source_text(row));
    const auto target_lines = wrap(translated_text(row));
    bool has_source = false;
    // An empty source still wraps to one empty line, so the content is tested rather than the
    // number of lines.
    for (const auto& line : source_lines) has_source = has_source || !line.empty();
    const std::string start = timecode(seconds_field(row, "start"));
    const std::string end = timecode(seconds_field(row, "end"));
    // Two source lines give 44 + (2 * 44 + 12) = 144, which places the translation just above
    // them. Without a source the translation takes the lower position at 44.
    const int margin =
        has_source ? SOURCE_MARGIN + (static_cast<int>(source_lines.size()) * SOURCE_LINE + BLOCK_GAP)
                   : SOURCE_MARGIN;
    event("Dialogue: 0," + start + "," + end + ",Target,,0,0," + std::to_string(margin) + ",," +
          event_text(target_lines));
    if (has_source)
      event("Dialogue: 0," + start + "," + end + ",Source,,0,0," + std::to_string(SOURCE_MARGIN) +
            ",," + event_text(source_lines));
  }
  out += '\n';
  return out;
}

void write_ass(const std::filesystem::path& target, const Json& rows) {
  // The script is complete before the file is touched, so a row without numeric times throws and
  // leaves the target as it was.
  write_text_file(target, ass_text(rows));
}

void write_text_file(const std::filesystem::path& target, std::string_view text) {
  const std::string bytes = platform::with_line_separators(text);
  platform::write_new_file(target, bytes);
}

}  // namespace dubloom::subtitle_layout
