// Names the modules make from UTF-8 text reach the system as UTF-16 and stay whole beyond
// MAX_PATH: a workspace of more than 300 characters of Chinese names with spaces, a video and
// an output named in Chinese, through the media runner (its tool is the test child, which
// writes back the arguments it received), save-as and the clean-up of a task's files.
#include "cleanup/cleanup.hpp"
#include "common/text.hpp"
#include "media/media.hpp"
#include "media/root.hpp"
#include "output/output.hpp"
#include "platform/directory.hpp"
#include "support/testing.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

namespace fs = std::filesystem;
using dubloom::path_text;
using dubloom::utf8_path;
using dubloom::testing::read_file;
using dubloom::testing::TempDir;
using dubloom::testing::write_file;

// More than 300 characters of folders with Chinese names and spaces.
fs::path deep_workspace(const fs::path& base) {
  fs::path folder = base / utf8_path("DubLoom_Media");
  while (folder.native().size() < 310) folder /= utf8_path("任务 工作区 很长的 文件夹 名字");
  fs::create_directories(folder);
  return folder;
}

// The application root whose FFmpeg is the test child.
class ChildAsTool {
 public:
  explicit ChildAsTool(const fs::path& root) {
    fs::create_directories(root / "exec" / "win");
    fs::copy_file(utf8_path(DUBLOOM_CHILD_PATH), root / "exec" / "win" / "ffmpeg.exe");
    dubloom::media::set_root(root);
  }
  ~ChildAsTool() { dubloom::media::set_root({}); }
  ChildAsTool(const ChildAsTool&) = delete;
  ChildAsTool& operator=(const ChildAsTool&) = delete;
};

TEST(WindowsNames, MediaRunnerHandsLongChineseNamesToTheTool) {
  TempDir dir;
  ChildAsTool tool(dir / "root");
  const fs::path workspace = deep_workspace(dir.path());
  const fs::path source = workspace / utf8_path("原始 视频.mp4");
  const fs::path output = workspace / utf8_path("输出 音轨.wav");
  write_file(source, "video");

  // The runner checks the WAV it names as its output: a name turned into a path through the
  // code page misses the file the tool wrote and fails the run.
  dubloom::media::run({"-i", source, "-ar", 32000, output});

  const std::string written = read_file(output);
  ASSERT_GT(written.size(), 44u);
  std::string expected;
  for (const auto& arg : {std::string("-nostdin"), std::string("-hide_banner"), std::string("-loglevel"),
                          std::string("error"), std::string("-y"), std::string("-progress"), std::string("pipe:1"),
                          std::string("-i"), path_text(source), std::string("-ar"), std::string("32000"),
                          path_text(output)})
    expected += arg + "\n";
  if (expected.size() % 2) expected += "\n";
  EXPECT_EQ(written.substr(44), expected);
}

TEST(WindowsNames, SaveAsKeepsChineseNames) {
  TempDir dir;
  const fs::path workspace = deep_workspace(dir.path());
  const fs::path result = workspace / utf8_path("3f0c6a51-0b7e-4f4e-9a35-6b1fd2f1c0de.mp4");
  write_file(result, std::string(5000, 'v'));
  fs::create_directories(dir / "保存 位置");

  struct Case {
    std::string chosen, saved;
  };
  for (const Case& c : {Case{"我的 成片.mov", "我的 成片.mp4"}, Case{"译制 结果", "译制 结果.mp4"},
                        Case{"成片.MP4", "成片.MP4"}}) {
    SCOPED_TRACE(c.chosen);
    EXPECT_EQ(dubloom::output::with_mp4_extension(dir / "保存 位置" / utf8_path(c.chosen)), dir / "保存 位置" / utf8_path(c.saved));
  }

  const fs::path destination = dubloom::output::with_mp4_extension(deep_workspace(dir / "另存 为") / utf8_path("我的 成片"));
  EXPECT_EQ(dubloom::output::move_result(result, destination), destination);
  EXPECT_EQ(read_file(destination), std::string(5000, 'v'));
  EXPECT_FALSE(fs::exists(result));
  EXPECT_EQ(path_text(destination.filename()), "我的 成片.mp4");
}

TEST(WindowsNames, DeepTaskFoldersAreListedAndRemoved) {
  TempDir dir;
  const fs::path workspace = deep_workspace(dir.path());
  const fs::path separation = workspace / "separation-1" / utf8_path("人声 分离");
  fs::create_directories(separation);
  write_file(workspace / utf8_path("原始 视频.mp4"), "video");
  write_file(separation / utf8_path("人声.wav"), "vocals");

  std::vector<std::string> names;
  for (const auto& entry : dubloom::platform::list_directory(workspace)) names.push_back(path_text(entry.path.filename()));
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"separation-1", "原始 视频.mp4"}));

  dubloom::cleanup::remove_task_files(workspace, {});
  EXPECT_FALSE(fs::exists(workspace));

  std::error_code ec;
  const fs::path left = deep_workspace(dir.path()) / utf8_path("留下 的 文件夹");
  fs::create_directories(left / "a" / "b");
  write_file(left / "a" / "b" / utf8_path("文件.txt"), "x");
  dubloom::platform::remove_tree(left, ec);
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_FALSE(fs::exists(left));
}

}  // namespace
