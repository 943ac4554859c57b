// The Windows file-system seams under Wine: folders from the environment, the lock file's
// time-out, links and junctions, letter case in path components, free space, CR LF text, and
// names with Chinese characters, spaces and more than 260 characters.
#include "platform/file_lock.hpp"
#include "platform/links.hpp"
#include "platform/paths.hpp"
#include "platform/system.hpp"
#include "platform/text_lines.hpp"
#include "media/editing.hpp"
#include "subtitle_layout/subtitle_layout.hpp"
#include "support/testing.hpp"

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using dubloom::testing::ScopedEnv;
using dubloom::testing::TempDir;

// A char8_t literal is always read as UTF-8. A plain char string would be converted by the active
// code page, which can spoil Chinese names.
fs::path u8(const char8_t* text) { return fs::path(text); }

// In C++20 u8string() yields char8_t elements, so they are copied one by one into the plain
// std::string that carries the UTF-8 bytes.
std::string text(const fs::path& path) {
  const auto bytes = path.u8string();
  return std::string(bytes.begin(), bytes.end());
}

// A folder path of more than 300 characters made of Chinese names with spaces.
fs::path long_folder(const fs::path& base) {
  // Only builds the path; the caller creates the folders. Each round adds 18 characters and a
  // separator, so a base of 50 takes 14 rounds to reach 316. Every component stays short, and only
  // the whole path passes the 260 limit.
  fs::path folder = base;
  while (folder.native().size() < 310) folder /= u8(u8"很长的 文件夹 名字 很长的 文件夹");
  return folder;
}

// Three states are tried in turn: both variables set, LOCALAPPDATA missing, and USERPROFILE
// missing. Each block has its own ScopedEnv objects, so the settings do not mix.
TEST(WindowsFolders, FromTheEnvironment) {
  TempDir dir;
  const fs::path local = dir.path() / u8(u8"本地 数据");
  const fs::path profile = dir.path() / u8(u8"用户 张三");
  {
    ScopedEnv a("LOCALAPPDATA", text(local));
    ScopedEnv b("USERPROFILE", text(profile));
    EXPECT_EQ(dubloom::platform::data_directory(), local);
    EXPECT_EQ(dubloom::platform::log_directory(), local / "DubLoom");
    EXPECT_EQ(dubloom::platform::home_directory(), profile);
  }
  {
    ScopedEnv a("LOCALAPPDATA", std::nullopt);
    ScopedEnv b("USERPROFILE", text(profile));
    EXPECT_EQ(dubloom::platform::data_directory(), profile / "AppData" / "Local");
    // Without LOCALAPPDATA the two folders part ways: data goes below AppData, logs below
    // .local/state.
    EXPECT_EQ(dubloom::platform::log_directory(), profile / ".local" / "state" / "DubLoom");
  }
  {
    ScopedEnv b("USERPROFILE", std::nullopt);  // the shell's known folder
    EXPECT_FALSE(dubloom::platform::home_directory().empty());
  }
  // Ties the test to the name of its own program, so renaming the build target breaks this line.
  EXPECT_EQ(dubloom::platform::executable_path().filename(), "platform_win_test.exe");
  EXPECT_EQ(dubloom::platform::tool_folder(), "win");
  EXPECT_EQ(dubloom::platform::executable_name("ffprobe"), "ffprobe.exe");
  EXPECT_EQ(dubloom::platform::architecture(), "x86_64");
}

TEST(WindowsFolders, WritableAndFreeSpace) {
  TempDir dir;
  const fs::path folder = long_folder(dir.path());
  fs::create_directories(folder);
  EXPECT_TRUE(dubloom::platform::writable(folder));
  // The probe leaves nothing behind (the C++ library's directory listing stops at MAX_PATH).
  WIN32_FIND_DATAW found;
  // The prefix lifts the MAX_PATH limit but also turns off path clean-up, so the path must be
  // absolute and use backslashes.
  const std::wstring pattern = L"\\\\?\\" + folder.wstring() + L"\\.dubloom-write-*";
  HANDLE search = FindFirstFileW(pattern.c_str(), &found);
  // FindFirstFileW gives this value when no file matches, which here means that no probe file was
  // left.
  EXPECT_EQ(search, INVALID_HANDLE_VALUE);
  if (search != INVALID_HANDLE_VALUE) FindClose(search);
  EXPECT_FALSE(dubloom::platform::writable(dir.path() / "missing"));
  EXPECT_GT(fs::space(folder).available, 0u);
}

TEST(WindowsFileLock, ExcludesASecondHolderForItsTimeOut) {
  TempDir dir;
  const fs::path folder = long_folder(dir.path());
  fs::create_directories(folder);
  const fs::path file = folder / ".lock";
  // The long path is deliberate: locking has to work beyond 260 characters too.
  auto first = dubloom::platform::lock_file(file, 1s);
  ASSERT_TRUE(first);
  const auto start = std::chrono::steady_clock::now();
  // The second attempt comes from the same process, so the lock must also exclude its own holder.
  // Failing to get it in time gives an empty result, not an exception.
  EXPECT_FALSE(dubloom::platform::lock_file(file, 1s));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 900ms);  // it waited out the time-out
  // Dropping the holder frees the file, and the next attempt must succeed.
  first.reset();
  EXPECT_TRUE(dubloom::platform::lock_file(file, 1s));
  // A folder that does not exist is an error and is thrown, unlike a lock that is merely held.
  EXPECT_THROW(dubloom::platform::lock_file(dir.path() / "missing" / ".lock", 1s), std::system_error);
}

TEST(WindowsPaths, LetterCaseIsIgnoredInPathComponents) {
  struct Case {
    const char8_t* a;
    const char8_t* b;
    bool same;
  };
  // The "Media2" row shows that a common beginning is not enough, and the "Ä" row that case is
  // ignored beyond ASCII too.
  const Case cases[] = {
      {u8"DubLoom_Media", u8"dubloom_media", true}, {u8"DubLoom_Media", u8"DUBLOOM_MEDIA", true},
      {u8"DubLoom_Media", u8"DubLoom_Media2", false}, {u8"Ärger", u8"ärger", true},
      {u8"任务", u8"任务", true},                       {u8"任务", u8"任務", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(dubloom::platform::same_path_component(fs::path(c.a), fs::path(c.b)), c.same)
        << reinterpret_cast<const char*>(c.a);
}

TEST(WindowsText, SubtitleFilesUseCrLf) {
  EXPECT_EQ(dubloom::platform::line_separator(), "\r\n");
  // Each of the three line feeds becomes a pair, so the empty line at the end is kept.
  EXPECT_EQ(dubloom::platform::with_line_separators("a\nb\n\n"), "a\r\nb\r\n\r\n");
  TempDir dir;
  const fs::path folder = dir.path() / u8(u8"任务 文件夹");
  fs::create_directory(folder);
  const dubloom::Json rows = dubloom::Json::parse(
      R"([{"start": 0.5, "end": 1.5, "text": "你好", "source_text": "hello"},
          {"start": 2, "end": 3.25, "text": "第二行字幕很长很长很长很长很长很长很长很长很长很长", "source_text": "two"}])");
  dubloom::media::write_subtitles(folder, rows);
  // The expected text comes from the same generators, so what is tested is the conversion on
  // writing and not the subtitle layout.
  const std::pair<const char*, std::string> files[] = {
      {"subtitles.srt", dubloom::media::srt_text(rows)}, {"subtitles.ass", dubloom::subtitle_layout::ass_text(rows)}};
  for (const auto& [name, text] : files) {
    const std::string bytes = dubloom::testing::read_file(folder / name);
    EXPECT_EQ(bytes, dubloom::platform::with_line_separators(text)) << name;
    // Without this, a file with no line ends at all would pass the loop below.
    EXPECT_NE(bytes.find("\r\n"), std::string::npos) << name;
    for (std::size_t i = bytes.find('\n'); i != std::string::npos; i = bytes.find('\n', i + 1))
      ASSERT_EQ(bytes[i - 1], '\r') << name << ": a bare line feed at " << i;
  }
}

}  // namespace
