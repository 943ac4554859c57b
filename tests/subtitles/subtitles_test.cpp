/*
 * Checks the subtitle code from plain text handling up to real media. parse_srt, suggestion and
 * tracks get literals; detect and extract then run on small files that ffmpeg makes for the Detect
 * fixture, and on a shell script standing in for ffmpeg in FakeTool. Rows and results are compared
 * as dumped JSON, so one string pins ids, times, text and field order together. FakeTool changes
 * the media root, which is shared state, and has to put it back for the tests that need the real
 * tool.
 */
#include "subtitles/subtitles.hpp"

#include "audio_recovery/media_samples.hpp"
#include "common/error.hpp"
#include "media/media.hpp"
#include "media/root.hpp"
#include "platform/system.hpp"
#include "support/testing.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace dubloom::subtitles {
namespace {

using dubloom::testing::TempDir;
using dubloom::testing::write_file;

std::string rows_json(const std::vector<Row>& rows) { return dump(Json(rows)); }

// Gives "code message" for a refusal and "parsed" when nothing was thrown, so text accepted by
// mistake shows up as a plain mismatch. Only ClientError is turned into text; another exception
// type escapes and fails the test.
std::string parse_error(const std::string& text) {
  try {
    parse_srt(text);
  } catch (const ClientError& e) {
    return e.code() + " " + e.message();
  }
  return "parsed";
}

// ---- parse_srt -------------------------------------------------------------------------------

TEST(ParseSrt, CuesBecomeRows) {
  struct Case {
    const char* name;
    std::string text;
    const char* rows;
  };
  // Times are sums, not clock readings: 123:01:02.5 is 123*3600 + 1*60 + 2.5 = 442862.5, and
  // 00:61:75 is 61*60 + 75 = 3735. An end before its start is kept as it is. Ids count the rows
  // that are kept, not the numbers in the file, so the cue numbered 3 gets id 0 once the two
  // before it turn out empty.
  const std::vector<Case> cases = {
      {"plain", "1\n00:00:01,000 --> 00:00:02,500\nHello\nworld\n\n2\n00:00:03,000 --> 00:00:04,000\nBye\n",
       R"([{"id":0,"start":1.0,"end":2.5,"text":"Hello\nworld"},{"id":1,"start":3.0,"end":4.0,"text":"Bye"}])"},
      {"CRLF and a byte-order mark", "\xEF\xBB\xBF" "1\r\n00:00:01,000 --> 00:00:02,500\r\nHello\r\nworld\r\n\r\n2\r\n00:00:03,000 --> 00:00:04,000\r\nBye\r\n",
       R"([{"id":0,"start":1.0,"end":2.5,"text":"Hello\nworld"},{"id":1,"start":3.0,"end":4.0,"text":"Bye"}])"},
      {"full stop, long hours, position settings", "7\n123:01:02.5-->0:00:03.25 X1:10 Y1:20\nA\n",
       R"([{"id":0,"start":442862.5,"end":3.25,"text":"A"}])"},
      {"minutes and seconds of 60 and more", "00:61:75,000 --> 01:00:00,000\nA\n",
       R"([{"id":0,"start":3735.0,"end":3600.0,"text":"A"}])"},
      {"empty tags and override groups are dropped, ids stay contiguous",
       "1\n00:00:01,000 --> 00:00:02,000\n<i></i>\n\n2\n00:00:02,000 --> 00:00:03,000\n{\\an8}\n\n"
       "3\n00:00:03,000 --> 00:00:04,000\n<b>Bold</b> {\\pos(1,2)}text\n",
       R"([{"id":0,"start":3.0,"end":4.0,"text":"Bold text"}])"},
      {"a blank line ends the cue", "1\n00:00:01,000 --> 00:00:02,000\nfirst\n\nsecond\n",
       R"([{"id":0,"start":1.0,"end":2.0,"text":"first"}])"},
      {"white-space-only lines separate blocks", "1\n00:00:01,000 --> 00:00:02,000\nA\n \t\n\n2\n00:00:02,000 --> 00:00:03,000\nB",
       R"([{"id":0,"start":1.0,"end":2.0,"text":"A"},{"id":1,"start":2.0,"end":3.0,"text":"B"}])"},
      {"header found after other lines", "junk\nmore junk 1:2:3\n00:00:05,000 --> 00:00:06,000\n  spaced  \n",
       R"([{"id":0,"start":5.0,"end":6.0,"text":"spaced"}])"},
      {"header line without a following line feed is skipped", "00:00:01,000 --> 00:00:02,000\n\n00:00:03,000 --> 00:00:04,000\nB\n",
       R"([{"id":0,"start":3.0,"end":4.0,"text":"B"}])"},
      {"unclosed tag stays", "00:00:01,000 --> 00:00:02,000\na < b\n", R"([{"id":0,"start":1.0,"end":2.0,"text":"a < b"}])"},
      {"Chinese text", "1\n00:00:01,000 --> 00:00:02,000\n你好\n", R"([{"id":0,"start":1.0,"end":2.0,"text":"你好"}])"},
  };
  for (const auto& c : cases) EXPECT_EQ(rows_json(parse_srt(c.text)), c.rows) << c.name;
}

// Near misses matter most here: a stamp without a fraction, minutes of one digit (an hour of one
// digit is accepted above), and a cue whose text is blank once its tags are gone. They end in the
// same refusal as text with no header at all.
TEST(ParseSrt, TextWithoutUsableCuesIsRefused) {
  const std::string refused = "CLIENT_ERROR 字幕无法读取，请选择其他字幕轨或使用语音识别";
  for (const std::string text : {"", "   \n\n", "hello\nworld\n", "00:00:01 --> 00:00:02\nA\n",
                                 "00:00:01,000 --> 00:00:02,000\n<i> </i>\n",
                                 "0:0:01,000 --> 00:00:02,000\nA\n"})
    EXPECT_EQ(parse_error(text), refused) << text;
}

// ---- suggestion ------------------------------------------------------------------------------

std::vector<Row> rows_of(const std::vector<std::string>& texts) {
  std::vector<Row> rows;
  // The size is read before the row is added, so ids run 0, 1, 2 in the order of the texts.
  for (const auto& text : texts) rows.push_back({static_cast<std::int64_t>(rows.size()), 0, 1, text});
  return rows;
}

// Half of the sampled rows is enough for "dual": 15 of 30 and 1 of 2 pass, 14 of 30 does not. No
// rows at all means "mono".
TEST(Suggestion, MonoOrDual) {
  const std::string two = "你好\nHello";
  const std::string one = "Hello there";
  // Two-line rows come first, then one-line rows, then the tail. The order counts, because the
  // tail is there to land behind the 30th row: with 14 + 16 + 20 rows, 34 of 50 would be dual if
  // the whole list were counted.
  auto sample = [&](int dual, int mono, std::vector<std::string> tail = {}) {
    std::vector<std::string> texts(dual, two);
    texts.insert(texts.end(), mono, one);
    texts.insert(texts.end(), tail.begin(), tail.end());
    return rows_of(texts);
  };
  EXPECT_EQ(suggestion(sample(15, 15)), "dual");
  EXPECT_EQ(suggestion(sample(14, 16)), "mono");
  EXPECT_EQ(suggestion(sample(14, 16, std::vector<std::string>(20, two))), "mono");  // after the 30th
  EXPECT_EQ(suggestion(sample(1, 1)), "dual");
  EXPECT_EQ(suggestion({}), "mono");
  // Two scripts within one line do not make a row dual; they have to stand on different lines.
  EXPECT_EQ(suggestion(rows_of({"中文English混在一行"})), "mono");
  EXPECT_EQ(suggestion(rows_of({"Привет\nHello"})), "dual");
  EXPECT_EQ(suggestion(rows_of({"こんにちは\n안녕하세요"})), "mono");  // both CJK
  EXPECT_EQ(suggestion(rows_of({"안녕\nПривет"})), "dual");
  EXPECT_EQ(suggestion(rows_of({"123 ...\nHello"})), "mono");  // a line without a script
}

// ---- tracks ----------------------------------------------------------------------------------

TEST(Tracks, SubtitleStreamsOfTheDocument) {
  // Streams 2 and 3 cover the two ways a tag can be absent, no "tags" object and an empty one;
  // both give the same default language and title. A bitmap codec is still listed, but with
  // supported false.
  const auto doc = parse(R"({"streams": [
    {"index": 0, "codec_type": "video", "codec_name": "h264"},
    {"index": 1, "codec_type": "subtitle", "codec_name": "subrip", "tags": {"language": "eng", "title": "English"}},
    {"index": 2, "codec_type": "subtitle", "codec_name": "hdmv_pgs_subtitle"},
    {"index": 3, "codec_type": "subtitle", "codec_name": "mov_text", "tags": {}}]})");
  EXPECT_EQ(dump(Json(tracks(doc))),
            R"([{"index":1,"language":"eng","title":"English","supported":true},)"
            R"({"index":2,"language":"未知","title":"","supported":false},)"
            R"({"index":3,"language":"未知","title":"","supported":true}])");
  // A document without streams is an empty list, while a subtitle stream without an index is an
  // error, since nothing could be extracted by it.
  EXPECT_TRUE(tracks(parse("{}")).empty());
  EXPECT_ANY_THROW(tracks(parse(R"({"streams": [{"codec_type": "subtitle"}]})")));
}

// ---- detect and extract with real files -------------------------------------------------------

const char* const MONO_SRT = "1\n00:00:00,500 --> 00:00:01,000\nHello\n\n2\n00:00:01,000 --> 00:00:01,500\nWorld\n";
const char* const DUAL_SRT = "1\n00:00:00,500 --> 00:00:01,000\n你好\nHello\n\n2\n00:00:01,000 --> 00:00:01,500\n世界\nWorld\n";

// One subtitle input for Detect::video. The disposition "0" clears the track's flags; "default"
// and "forced" set them.
struct Sub {
  std::string srt;
  std::string language;  // empty: untagged
  std::string disposition = "0";
};

class Detect : public ::testing::Test {
 protected:
  // A 2-second Matroska file with one (optionally tagged) FLAC stream and the given tracks
  // (FLAC has no encoder delay that would shift the cues).
  std::filesystem::path video(const std::string& name, const std::string& audio_language,
                              const std::vector<Sub>& subs) {
    // The tone is input 0, so subs[i] becomes input i + 1 and, through the -map order below,
    // stream i + 1 of the output. Tests rely on this when they extract stream 1.
    std::vector<std::string> args = {"-f", "lavfi", "-i", "sine=duration=2"};
    for (std::size_t i = 0; i < subs.size(); ++i) {
      const auto file = dir / (name + std::to_string(i) + ".srt");
      write_file(file, subs[i].srt);
      args.insert(args.end(), {"-i", file.string()});
    }
    // Runs up to and including subs.size(), because the tone adds one input to the subtitle files.
    for (std::size_t i = 0; i <= subs.size(); ++i) args.insert(args.end(), {"-map", std::to_string(i)});
    // With passthrough the Matroska muxer writes the default flags as given by -disposition. If it
    // chose a default track by itself, the cases without one would test something else.
    args.insert(args.end(), {"-c:a", "flac", "-c:s", "srt", "-default_mode", "passthrough"});
    if (!audio_language.empty()) args.insert(args.end(), {"-metadata:s:a:0", "language=" + audio_language});
    for (std::size_t i = 0; i < subs.size(); ++i) {
      const auto s = std::to_string(i);
      if (!subs[i].language.empty())
        args.insert(args.end(), {"-metadata:s:s:" + s, "language=" + subs[i].language});
      args.insert(args.end(), {"-disposition:s:" + s, subs[i].disposition});
    }
    const auto path = dir / (name + ".mkv");
    args.push_back(path.string());
    dubloom::testing::ffmpeg(args);
    return path;
  }
  std::string detected(const std::filesystem::path& path) {
    return dump(detect(path, media::probe(path).first));
  }

  TempDir dir;
};

// What detect returns when it settles on no track, and also when extracting the chosen track
// fails.
const char* const FALLBACK = R"({"subtitle_mode":"none","segments":[],"subtitle_language":"unknown"})";
const char* const MONO_ROWS =
    R"([{"id":0,"start":0.5,"end":1.0,"text":"Hello"},{"id":1,"start":1.0,"end":1.5,"text":"World"}])";

// A lone unforced text track is taken whatever its tags. Among several, a language equal to the
// audio's wins over the default flag, and the flag decides when no language matches or when two
// do. Forced tracks drop out first, so one forced and one normal track count as a lone track. A
// dual result carries no segments.
TEST_F(Detect, ChoosesTheOneUsableTextTrack) {
  struct Case {
    const char* name;
    std::string audio_language;
    std::vector<Sub> subs;
    std::string expected;
  };
  const std::string mono_eng = std::string(R"({"subtitle_mode":"mono","segments":)") + MONO_ROWS +
                               R"(,"subtitle_language":"eng"})";
  const std::vector<Case> cases = {
      {"none", "eng", {}, FALLBACK},
      {"single", "", {{MONO_SRT, ""}},
       std::string(R"({"subtitle_mode":"mono","segments":)") + MONO_ROWS + R"(,"subtitle_language":"unknown"})"},
      {"forced", "eng", {{MONO_SRT, "eng", "forced"}}, FALLBACK},
      {"language beats default", "eng", {{MONO_SRT, "eng"}, {DUAL_SRT, "chi", "default"}}, mono_eng},
      {"default when no language matches", "fre", {{MONO_SRT, "eng"}, {DUAL_SRT, "chi", "default"}},
       R"({"subtitle_mode":"dual","segments":[],"subtitle_language":"chi"})"},
      {"language case matters", "ENG", {{MONO_SRT, "eng"}, {DUAL_SRT, "chi"}}, FALLBACK},
      {"untagged audio, no default", "", {{MONO_SRT, "eng"}, {DUAL_SRT, "chi"}}, FALLBACK},
      {"two matches, one default", "eng", {{DUAL_SRT, "eng"}, {MONO_SRT, "eng", "default"}}, mono_eng},
      {"forced track left out", "", {{DUAL_SRT, "chi", "forced"}, {MONO_SRT, "eng"}}, mono_eng},
  };
  for (const auto& c : cases) EXPECT_EQ(detected(video("v", c.audio_language, c.subs)), c.expected) << c.name;
}

// A single text track would be chosen without any tags, so the fallback here shows that the codec
// alone ruled the track out.
TEST_F(Detect, BitmapTracksAreNeverCandidates) {
  // A minimal HDMV PGS stream: two presentation segments, each closed by an end segment.
  std::string sup;
  // PGS timestamps use a 90 kHz clock, so these are 1 s and 2 s.
  for (std::uint32_t pts : {90000u, 180000u}) {
    // Writes the segment header: "PG", two timestamps of four bytes, the type and a length of two
    // bytes, high byte first. For 90000 the shifts by 24, 16, 8 and 0 give 00 01 5F 90, written
    // twice.
    auto segment = [&](char type, const std::string& payload) {
      std::string s = "PG";
      for (int twice = 0; twice < 2; ++twice)
        for (int b = 3; b >= 0; --b) s.push_back(static_cast<char>(pts >> (8 * b)));
      s.push_back(type);
      s.push_back(static_cast<char>(payload.size() >> 8));
      s.push_back(static_cast<char>(payload.size()));
      return s + payload;
    };
    // The length 11 has to be given because the payload holds zero bytes; read as a C string it
    // would end after five.
    sup += segment('\x16', std::string("\x07\x80\x04\x38\x10\x00\x01\x80\x00\x00\x00", 11)) + segment('\x80', "");
  }
  write_file(dir / "b.sup", sup);
  const auto path = dir / "bitmap.mkv";
  dubloom::testing::ffmpeg({"-f", "lavfi", "-i", "sine=duration=2", "-i", (dir / "b.sup").string(),
                            "-map", "0", "-map", "1", "-c:a", "aac", "-c:s", "copy", path.string()});
  const auto doc = media::probe(path).first;
  // Stops here if the stream was not muxed as expected, since the fallback below would then prove
  // nothing.
  ASSERT_EQ(doc["streams"][1]["codec_name"], "hdmv_pgs_subtitle");
  EXPECT_EQ(dump(detect(path, doc)), FALLBACK);
  EXPECT_FALSE(tracks(doc).at(0).supported);
}

TEST_F(Detect, MovTextInMp4) {
  write_file(dir / "m.srt", MONO_SRT);
  const auto path = dir / "m.mp4";
  dubloom::testing::ffmpeg({"-f", "lavfi", "-i", "sine=duration=2", "-i", (dir / "m.srt").string(),
                            "-map", "0", "-map", "1", "-c:a", "alac", "-c:s", "mov_text",
                            "-metadata:s:s:0", "language=eng", path.string()});
  EXPECT_EQ(rows_json(extract(path, 1)), MONO_ROWS);
}

TEST_F(Detect, CrlfAndByteOrderMarkExtractLikePlainText) {
  std::string crlf = "\xEF\xBB\xBF";
  // Turns each line feed of MONO_SRT into CR LF behind the byte-order mark, so both files have to
  // yield the same rows.
  for (const char c : std::string(MONO_SRT)) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  const auto plain = video("plain", "", {{MONO_SRT, ""}});
  const auto marked = video("marked", "", {{crlf, ""}});
  EXPECT_EQ(rows_json(extract(plain, 1)), MONO_ROWS);
  EXPECT_EQ(rows_json(extract(marked, 1)), MONO_ROWS);
}

TEST_F(Detect, ExtractionFailures) {
  const auto path = video("f", "", {{MONO_SRT, ""}});
  for (const std::int64_t index : {0, 7}) {  // the audio stream, a stream that does not exist
    try {
      extract(path, index);
      FAIL() << index;
    } catch (const ClientError& e) {
      EXPECT_EQ(e.message(), "字幕提取失败，请选择其他轨道或使用语音识别");
      EXPECT_EQ(e.code(), "CLIENT_ERROR");
    }
  }
  // A document that points at the audio stream's index: extraction fails, detect falls back.
  auto doc = media::probe(path).first;
  // Only the index changes. The entry still reads as a lone text track, so detect chooses it and
  // the failure comes from the extraction.
  doc["streams"][1]["index"] = 0;
  EXPECT_EQ(dump(detect(path, doc)), FALLBACK);
}

class FakeTool : public ::testing::Test {
 protected:
  // Builds the exec/mac folder in which the media code looks for ffmpeg and makes it the root. The
  // tool itself is not written until prints() is called, which MissingToolGivesTheFallback depends
  // on.
  FakeTool() {
    const auto bin = root.path() / "exec" / "mac";
    std::filesystem::create_directories(bin);
    tool = bin / "ffmpeg";
    media::set_root(root.path());
  }
  ~FakeTool() override { media::set_root({}); }
  // The fake prints these bytes on standard output and exits with the status.
  void prints(const std::string& bytes, int status) {
    // The bytes travel through a file and cat instead of the script text, so quotes, line feeds
    // and invalid UTF-8 need no shell escaping.
    write_file(root / "out", bytes);
    write_file(tool, "#!/bin/sh\ncat '" + (root / "out").string() + "'\nexit " + std::to_string(status) + "\n");
    ::chmod(tool.c_str(), 0755);
  }
  // Rows or error message as one string. The path need not exist, because the fake ignores its
  // arguments.
  std::string outcome() {
    try {
      return rows_json(extract("/any.mkv", 2));
    } catch (const ClientError& e) {
      return e.message();
    }
  }
  TempDir root;
  std::filesystem::path tool;
};

TEST_F(FakeTool, OutputDecoding) {
  const std::string failed = "字幕提取失败，请选择其他轨道或使用语音识别";
  prints(std::string("\xEF\xBB\xBF") + MONO_SRT, 0);
  EXPECT_EQ(outcome(), MONO_ROWS);
  prints("00:00:01,000 --> 00:00:02,000\n\xC3\xA9t\xC3\xA9\n", 0);
  EXPECT_EQ(outcome(), R"([{"id":0,"start":1.0,"end":2.0,"text":"été"}])");
  prints("00:00:01,000 --> 00:00:02,000\n\xE9t\xE9\n", 0);  // Latin-1, not UTF-8
  EXPECT_EQ(outcome(), failed);
  prints("00:00:01,000 --> 00:00:02,000\n\xED\xA0\x80\n", 0);  // an encoded surrogate
  EXPECT_EQ(outcome(), failed);
  // Good output does not count when the tool exits with a failure.
  prints(MONO_SRT, 1);
  EXPECT_EQ(outcome(), failed);
  // Here the tool succeeded and the text decoded, so the message is the parser's and not the one
  // for a failed extraction.
  prints("no cues here\n", 0);
  EXPECT_EQ(outcome(), "字幕无法读取，请选择其他字幕轨或使用语音识别");
}

// The same missing tool is seen from both entry points: detect absorbs the error, extract passes
// it on with its own code. The document has one matching text track, so detect gets as far as
// extraction.
TEST_F(FakeTool, MissingToolGivesTheFallback) {
  const auto doc = parse(R"({"streams": [{"index": 0, "codec_type": "audio", "tags": {"language": "eng"}},
    {"index": 1, "codec_type": "subtitle", "codec_name": "subrip", "tags": {"language": "eng"}}]})");
  EXPECT_EQ(dump(detect("/any.mkv", doc)), FALLBACK);
  try {
    extract("/any.mkv", 1);
    FAIL();
  } catch (const ClientError& e) {
    EXPECT_EQ(e.code(), "MISSING_MEDIA_TOOL");
  }
}

}  // namespace
}  // namespace dubloom::subtitles
