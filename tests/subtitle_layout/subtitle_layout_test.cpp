// The subtitle files: SRT stamps and cleaning, ASS wrapping, time codes, escaping and events.
#include "media/editing.hpp"
#include "platform/text_lines.hpp"
#include "subtitle_layout/subtitle_layout.hpp"
#include "support/testing.hpp"

#include <gtest/gtest.h>

namespace dubloom::subtitle_layout {
namespace {

// A helper rather than the string constructor that repeats one char, because pieces such as "字"
// take several bytes in UTF-8.
std::string repeat(const std::string& piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

TEST(Stamps, SrtAndAss) {
  // Ties at half a millisecond go to the even neighbour: 0.0005 s is 0.5 ms and gives 000, while
  // 0.0015 s is 1.5 ms and gives 002. Hours widen past two digits at 100.
  const std::vector<std::pair<double, std::string>> srt = {
      {3725.5, "01:02:05,500"}, {0.0004, "00:00:00,000"}, {0.0005, "00:00:00,000"},
      {0.0015, "00:00:00,002"}, {0.0, "00:00:00,000"},    {360000.0, "100:00:00,000"}};
  for (const auto& [seconds, text] : srt) EXPECT_EQ(media::stamp(seconds), text) << seconds;
  // Centiseconds follow the same rule: 0.125 s is 12.5 and gives 12, 0.135 s is 13.5 and gives 14.
  // The hour is not padded.
  const std::vector<std::pair<double, std::string>> ass = {
      {3725.5, "1:02:05.50"}, {0.125, "0:00:00.12"}, {0.135, "0:00:00.14"}, {36000.0, "10:00:00.00"}};
  for (const auto& [seconds, text] : ass) EXPECT_EQ(timecode(seconds), text) << seconds;
}

TEST(Wrap, Lines) {
  const std::string forty = repeat("字", 40);
  EXPECT_EQ(wrap(forty), (std::vector<std::string>{repeat("字", 34), repeat("字", 6)}));
  // A word is not cut: neither neighbour fits beside the 70 letters, so each of the three gets its
  // own line.
  const std::string word(70, 'a');
  EXPECT_EQ(wrap("go " + word + " on"), (std::vector<std::string>{"go", word, "on"}));
  // Blank input still yields one empty line, not an empty list.
  EXPECT_EQ(wrap("   "), (std::vector<std::string>{""}));
  EXPECT_EQ(wrap(""), (std::vector<std::string>{""}));
  // Words break at white space; the space that overflows begins the next line and is trimmed.
  EXPECT_EQ(wrap("aaaa bbbb cccc", 9), (std::vector<std::string>{"aaaa bbbb", "cccc"}));
  // The ideographic space is a token of its own and is trimmed at the ends.
  EXPECT_EQ(wrap("\u3000你好\u3000"), (std::vector<std::string>{"你好"}));
}

TEST(Escaped, OverridesBecomeFullWidth) {
  // Braces and the backslash lose their ASS meaning, yet the \N that joins the two lines must stay
  // a real one.
  EXPECT_EQ(escaped({"a{\\b}c", "d"}), "a｛＼b｝c\\Nd");
  EXPECT_EQ(escaped({""}), "");
}

const char* const HEADER_END = "Format: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\n";

TEST(AssText, EventsAndMargins) {
  // The rows cover, in turn, both texts, the fallback to "text", a source that is blank after
  // trimming, and a source too long for one line.
  const Json rows = Json::array({
      {{"start", 1.0}, {"end", 2.5}, {"text", "x"}, {"translated_text", "你好 <i>世界</i>"}, {"source_text", "hello {b}"}},
      {{"start", 3.0}, {"end", 4.0}, {"text", "only"}},
      {{"start", 5.0}, {"end", 6.0}, {"translated_text", ""}, {"source_text", " \u3000 "}},
      {{"start", 7.0}, {"end", 8.0}, {"translated_text", "t"}, {"source_text", repeat("word ", 15)}},
  });
  const std::string text = ass_text(rows);
  ASSERT_EQ(text.find("[Script Info]\nScriptType: v4.00+\nPlayResX: 1920\n"), 0u);
  const auto events = text.substr(text.find(HEADER_END) + std::string(HEADER_END).size());
  // The target's margin makes room for the source below it: 44 with no source, 100 above one line,
  // 144 above two. Twelve words take 59 characters; a thirteenth would make 64, so the line breaks
  // there.
  EXPECT_EQ(events,
            "Dialogue: 0,0:00:01.00,0:00:02.50,Target,,0,0,100,,你好 <i>世界</i>\n"
            "Dialogue: 0,0:00:01.00,0:00:02.50,Source,,0,0,44,,hello ｛b｝\n"
            "Dialogue: 0,0:00:03.00,0:00:04.00,Target,,0,0,44,,only\n"
            "Dialogue: 0,0:00:05.00,0:00:06.00,Target,,0,0,44,,\n"
            "Dialogue: 0,0:00:07.00,0:00:08.00,Target,,0,0,144,,t\n"
            "Dialogue: 0,0:00:07.00,0:00:08.00,Source,,0,0,44,," +
                repeat("word ", 11) + "word\\N" + "word word word\n");
  // No rows: the header and one empty line.
  const std::string empty = ass_text(Json::array());
  EXPECT_EQ(empty.substr(empty.size() - std::string(HEADER_END).size() - 1), std::string(HEADER_END) + "\n");
}

TEST(AssText, LineBreaksInsideALineStayOnOneFileLine) {
  // CR LF counts as one break and becomes one space; a raw line feed would cut the Dialogue entry
  // in two.
  const Json rows = Json::array({{{"start", 0.0}, {"end", 1.0}, {"translated_text", "a\r\nb"}}});
  const std::string text = ass_text(rows);
  EXPECT_NE(text.find("Target,,0,0,44,,a b\n"), std::string::npos);
}

TEST(SrtText, CleaningAndEntries) {
  // Closed tags and brace groups are removed, while a lone "<" or "{" stays as text. Outer line
  // breaks are trimmed, since an empty line would end the SRT entry early.
  const Json rows = Json::array({
      {{"start", 1.0}, {"end", 2.5}, {"translated_text", "你好 <i>世界</i>"}, {"source_text", "hello {\\an8}there"}},
      {{"start", 3.0}, {"end", 4.0}, {"text", "line\n"}, {"source_text", "\n\nnext\r\n"}},
      {{"start", 5.0}, {"end", 6.0}, {"text", "a < b {open"}},
  });
  EXPECT_EQ(media::srt_text(rows),
            "1\n00:00:01,000 --> 00:00:02,500\n你好 世界\nhello there\n\n"
            "2\n00:00:03,000 --> 00:00:04,000\nline\nnext\n\n"
            "3\n00:00:05,000 --> 00:00:06,000\na < b {open\n");
  EXPECT_EQ(media::srt_text(Json::array()), "");
}

// The files end their lines as the system's text files do: LF, CR LF on Windows.
TEST(WriteSubtitles, BothFilesWithoutByteOrderMarkInTheSystemsLineEnds) {
  testing::TempDir dir;
  const Json rows = Json::array({{{"start", 0.0}, {"end", 1.0}, {"translated_text", "好"}, {"source_text", "ok"}}});
  media::write_subtitles(dir.path(), rows);
  const std::string nl(platform::line_separator());
  // Comparing the whole content also rules out a byte order mark at the front.
  EXPECT_EQ(testing::read_file(dir / "subtitles.srt"), "1" + nl + "00:00:00,000 --> 00:00:01,000" + nl + "好" + nl + "ok" + nl);
  std::string ass;
  // ass_text itself uses bare line feeds, so the expected file is built by swapping each one for
  // the system's line end.
  for (const char c : ass_text(rows)) ass += c == '\n' ? nl : std::string(1, c);
  EXPECT_EQ(testing::read_file(dir / "subtitles.ass"), ass);
}

}  // namespace
}  // namespace dubloom::subtitle_layout
