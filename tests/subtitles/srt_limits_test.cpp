// SRT text a user's file may hold, however long or odd: parsed in time linear in its length.
#include "common/error.hpp"
#include "subtitles/subtitles.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using dubloom::subtitles::parse_srt;

const std::string HEADER = "1\n00:00:01,000 --> 00:00:02,000\n";

TEST(SrtLimits, LongUnbrokenRunsParseInLinearTime) {
  struct Case {
    const char* what;
    std::string text;
    std::size_t rows;
    std::size_t text_size;  // of the first row
  };
  const std::size_t n = 2'000'000;
  const Case cases[] = {
      {"digits before a header", std::string(n, '7') + "\n" + HEADER + "a", 1, 1},
      {"digits in the cue text", HEADER + std::string(n, '7'), 1, n},
      {"digits and colons that never make a header", std::string(n / 4, '7') + std::string(n / 4, ':') +
                                                         "\n" + HEADER + "a", 1, 1},
      {"stamps without an arrow", [&] { std::string t; while (t.size() < n) t += "0:00:00,0 "; return t + "\n" + HEADER + "a"; }(),
       1, 1},
      {"headers without a line feed", [&] { std::string t = "1\n"; while (t.size() < n) t += "0:00:00,0-->0:00:01,0 "; return t; }(),
       0, 0},
      {"an unclosed tag", HEADER + "a" + std::string(n, '<'), 1, n + 1},
      {"an unclosed brace group", HEADER + "a" + std::string(n, '{'), 1, n + 1},
      {"many closed tags", [&] { std::string t = HEADER + "a"; while (t.size() < n) t += "<i>"; return t; }(), 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.rows == 0) {
      EXPECT_THROW(parse_srt(c.text), dubloom::ClientError);
      continue;
    }
    const auto rows = parse_srt(c.text);
    ASSERT_EQ(rows.size(), c.rows);
    EXPECT_EQ(rows[0].text.size(), c.text_size);
    EXPECT_EQ(rows[0].start, 1.0);
  }
}

// The most a subtitle file of a 12-hour source holds: a cue every half second, 86,400 cues,
// each with two lines of text. All are read, in order, with contiguous ids.
TEST(SrtLimits, ATwelveHourFileOfCuesIsReadWhole) {
  std::string text;
  const int cues = 86400;
  auto stamp = [](int half_seconds) {
    char out[32];
    const int s = half_seconds / 2;
    std::snprintf(out, sizeof out, "%02d:%02d:%02d,%03d", s / 3600, s / 60 % 60, s % 60, half_seconds % 2 * 500);
    return std::string(out);
  };
  for (int i = 0; i < cues; ++i)
    text += std::to_string(i + 1) + "\r\n" + stamp(i) + " --> " + stamp(i + 1) + "\r\n<i>第" + std::to_string(i) +
            "句</i>\r\nLine " + std::to_string(i) + "\r\n\r\n";
  const auto rows = parse_srt(text);
  ASSERT_EQ(rows.size(), std::size_t(cues));
  EXPECT_EQ(rows.back().id, cues - 1);
  EXPECT_EQ(rows.back().start, 43199.5);
  EXPECT_EQ(rows.back().end, 43200.0);
  EXPECT_EQ(rows.back().text, "第86399句\nLine 86399");
}

}  // namespace
