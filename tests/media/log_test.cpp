// The media diagnostic log: where it lives, what an entry keeps and hides, its rotation. The
// entries are written as a failed run writes them (media_error), so these run on every system.
#include "media/media.hpp"

#include "common/text.hpp"
#include "media_log.hpp"
#include "support/testing.hpp"

#include <gtest/gtest.h>

namespace dubloom::media {
namespace {

namespace fs = std::filesystem;
using dubloom::testing::read_file;
using dubloom::testing::ScopedEnv;
using dubloom::testing::TempDir;
using dubloom::testing::write_file;

// Absolute paths as this system writes them ("C:" in front on Windows), a home directory
// with a Chinese name.
TEST_F(Logged, EntrySanitisesAddressesPathsAndHome) {
  const std::string data = path_text(fs::absolute("/data"));
  const std::string tester = path_text(fs::absolute(fs::path(u8"/home/测试 用户")));
  ScopedEnv home("HOME", tester);
  ScopedEnv profile("USERPROFILE", tester);  // the home directory on Windows
  // Each line holds a limit of the rules. An address ends at a quote, and neither upper-case HTTP
  // nor ftp counts as one. The cache path is not among the arguments, so just its home part is
  // hidden.
  const std::vector<std::string> tail = {
      "Opening 'https://cos.example.com/a/b.wav?sign=abc&x=1' for reading\n",
      "url=http://10.0.0.1:8080/x\"y\" HTTP://upper.example/x stays, so does ftp://x\n",
      "in " + data + "/in.mp4 and " + data + "/in.mp4.silent.mp4, map 0:v:0\n",
      "cache " + tester + "/.cache/x and " + tester + "/work/out.wav\n",
      "relative out.wav stays\n",
  };
  // The arguments name the files to hide. work/out.wav lies in the home directory as well, and the
  // expected text shows that the whole path has to be replaced before the home part. The bare
  // "out.wav" is an argument too and still stays readable.
  const std::vector<std::string> args = {"-i", data + "/in.mp4", "-map", "0:v:0", data + "/in.mp4.silent.mp4",
                                         tester + "/work/out.wav", "out.wav"};
  // The call both returns the error and writes the log entry, which is read back below.
  const auto error = media_error(tail, 1, args);
  EXPECT_EQ(error.code(), "MEDIA_FAILED");
  const auto all = entries();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].second,
            "Opening '[媒体地址]' for reading\n"
            "url=[媒体地址]\"y\" HTTP://upper.example/x stays, so does ftp://x\n"
            "in [本地文件] and [本地文件], map 0:v:0\n"
            "cache [用户目录]/.cache/x and [本地文件]\n"
            "relative out.wav stays\n\n");
  // One path is the start of the other and is listed first. Replacing in the given order would
  // leave ".silent.mp4" behind the placeholder, so the longer path has to win.
  EXPECT_EQ(sanitize(data + "/in.mp4.silent.mp4", {data + "/in.mp4", data + "/in.mp4.silent.mp4"}), "[本地文件]");
}

TEST_F(Logged, EntryKeepsTheLastTwelveThousandCharacters) {
  std::vector<std::string> tail;
  std::string joined;
  // Each line has 500 characters, a digit and a newline, so 30 lines make 15060 and exceed the
  // limit. The two letters take two and three bytes in UTF-8, so a limit counted in bytes would
  // give another length and could cut through a letter.
  for (int i = 0; i < 30; ++i) {
    std::string line;
    for (int k = 0; k < 500; ++k) line += (k % 2 ? "é" : "字");
    line += std::to_string(i % 10) + "\n";
    tail.push_back(line);
    joined += line;
  }
  media_error(tail, 1, std::vector<std::string>{});
  const auto body = entries().at(0).second;
  ASSERT_EQ(body.back(), '\n');
  // The final newline closes the entry and is not part of the kept text, so it is taken off before
  // counting. What remains must be the very end of the output.
  const auto text = body.substr(0, body.size() - 1);
  EXPECT_EQ(code_point_count(text), 12000u);
  EXPECT_TRUE(ends_with(joined, text));

  // A tail within the limit is kept whole.
  media_error({"short\n"}, 1, std::vector<std::string>{});
  EXPECT_EQ(entries().at(1).second, "short\n\n");
}

TEST_F(Logged, RotatesAboveTheLimit) {
  // The limit is 262144 bytes (256 * 1024): a log of exactly that size is still appended to, and
  // one byte more rotates it.
  struct Case {
    std::uintmax_t size;
    bool rotated;
  } cases[] = {{262144, false}, {262145, true}};
  for (const auto& c : cases) {
    fs::create_directories(log().parent_path());
    write_file(log(), std::string(c.size, 'x'));
    write_file(log().parent_path() / "media.previous.log", "older");
    media_error({"boom\n"}, 1, std::vector<std::string>{});
    const auto previous = read_file(log().parent_path() / "media.previous.log");
    if (c.rotated) {
      // The full log takes the place of the older one, so a single previous file is kept and the
      // new log holds just the new entry.
      EXPECT_EQ(previous, std::string(c.size, 'x'));
      EXPECT_EQ(entries().size(), 1u);
      EXPECT_EQ(fs::file_size(log()), read_file(log()).size());
      EXPECT_EQ(read_file(log()).find("xx"), std::string::npos);
    } else {
      EXPECT_EQ(previous, "older");
      EXPECT_EQ(read_file(log()).substr(0, c.size), std::string(c.size, 'x'));
      // The size is judged before the entry is added, so a log at the limit may grow past it and
      // is rotated by a later entry.
      EXPECT_GT(fs::file_size(log()), c.size);
    }
  }
}

TEST(Log, FolderWithoutLocalAppData) {
  TempDir home;
  ScopedEnv local("LOCALAPPDATA", std::nullopt);
  // Both variables name the same folder, so the test holds whichever of them the system uses for
  // the home directory.
  ScopedEnv user("HOME", home.path().string());
  ScopedEnv profile("USERPROFILE", home.path().string());
  EXPECT_EQ(log_path(), home / ".local" / "state" / "DubLoom" / "media.log");
  media_error({"x\n"}, 1, std::vector<std::string>{});
  EXPECT_TRUE(fs::exists(home / ".local" / "state" / "DubLoom" / "media.log"));
}

// The folder is made with its parents, also under a name with Chinese characters and spaces.
TEST(Log, FolderWithAChineseName) {
  TempDir dir;
  // Neither of these two folders exists yet, so writing the entry has to create three levels,
  // DubLoom included.
  const fs::path local = dir.path() / fs::path(u8"本地 应用数据") / fs::path(u8"张 三");
  ScopedEnv env("LOCALAPPDATA", path_text(local));
  EXPECT_EQ(log_path(), local / "DubLoom" / "media.log");
  media_error({"第一行\n"}, 1, std::vector<std::string>{});
  EXPECT_NE(read_file(local / "DubLoom" / "media.log").find("第一行\n"), std::string::npos);
}

TEST(Log, AnUnwritableLogDoesNotChangeTheError) {
  TempDir dir;
  // A plain file at the folder's name makes creating the folder fail. The error must still be the
  // one read from the tool's output, and nothing may be thrown from the logging.
  write_file(dir / "DubLoom", "a file where the folder should be");
  ScopedEnv local("LOCALAPPDATA", dir.path().string());
  const auto error = media_error({"No space left on device\n"}, 1, std::vector<std::string>{});
  EXPECT_EQ(error.code(), "MEDIA_NO_SPACE");
}

}  // namespace
}  // namespace dubloom::media
