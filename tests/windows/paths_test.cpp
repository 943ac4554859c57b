// Names the modules make from UTF-8 text reach the system as UTF-16 and stay whole beyond
// MAX_PATH: a workspace of more than 300 characters of Chinese names with spaces, a video and
// an output named in Chinese, through the media runner (its tool is the test child, which
// writes back the arguments it received), save-as, what the local steps find in a task's
// workspace and the clean-up of its files.
#include "bridge/bridge.hpp"
#include "bridge/memory_vault.hpp"
#include "bridge/test_window.hpp"
#include "bridge/workspace.hpp"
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
using dubloom::testing::ScopedEnv;
using dubloom::testing::TempDir;
using dubloom::testing::write_file;

// More than 300 characters of folders with Chinese names and spaces.
fs::path deep_workspace(const fs::path& base) {
  fs::path folder = base / utf8_path("DubLoom_Media");
  while (folder.native().size() < 310) folder /= utf8_path("任务 工作区 很长的 文件夹 名字");
  fs::create_directories(folder);
  return folder;
}

// The application root whose FFmpeg and FFprobe are the test child.
class ChildAsTool {
 public:
  explicit ChildAsTool(const fs::path& root) {
    fs::create_directories(root / "exec" / "win");
    for (const char* tool : {"ffmpeg.exe", "ffprobe.exe"})
      fs::copy_file(utf8_path(DUBLOOM_CHILD_PATH), root / "exec" / "win" / tool);
    dubloom::media::set_root(root);
  }
  ~ChildAsTool() { dubloom::media::set_root({}); }
  ChildAsTool(const ChildAsTool&) = delete;
  ChildAsTool& operator=(const ChildAsTool&) = delete;
};

TEST(WindowsNames, MediaRunnerHandsLongChineseNamesToTheTool) {
  TempDir dir;
  ChildAsTool tool(dir / "应用 目录");  // the program installed under a Chinese name too
  const fs::path workspace = deep_workspace(dir.path());
  const fs::path source = workspace / utf8_path("原始 视频.mp4");
  const fs::path output = workspace / utf8_path("输出 音轨.wav");
  write_file(source, "video");

  // The runner checks the WAV it names as its output: its UTF-8 name widened byte by byte
  // would miss the file the tool wrote and fail the run.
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

  // Composition names its outputs relative to the workspace, the tool's working folder.
  dubloom::media::run({"-i", source, utf8_path("相对 名字.wav")}, {}, 0, workspace);
  EXPECT_GT(read_file(workspace / utf8_path("相对 名字.wav")).size(), 44u);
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

  // What the local steps find of earlier runs in the workspace.
  const std::string run = "3f0c6a51-0b7e-4f4e-9a35-6b1fd2f1c0de", earlier = "9b2d8e1c-5a4f-4e3b-8c7d-1a2b3c4d5e6f";
  const dubloom::bridge::TaskFolder task(workspace);
  write_file(task.result(earlier), "video");
  EXPECT_EQ(task.separations(), std::vector<fs::path>{workspace / "separation-1"});
  EXPECT_EQ(task.earlier_results(run), std::vector<fs::path>{task.result(earlier)});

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

TEST(WindowsNames, AChosenVideoKeepsItsNameThroughTheBridge) {
  TempDir dir;
  ChildAsTool tool(dir / "应用 目录");
  const fs::path home = dir / "用户 张三";
  fs::create_directories(home);
  ScopedEnv profile("USERPROFILE", path_text(home));
  const fs::path video = deep_workspace(home / utf8_path("视频 素材")) / utf8_path("原始 视频 文件.mp4");
  write_file(video, "video");

  dubloom::testing::TestWindow window;
  dubloom::bridge::Bridge bridge(std::make_unique<dubloom::testing::MemoryVault>());
  bridge._set_window(&window);
  window.opens.push_back(video);
  const dubloom::Json reply = bridge.invoke("select_video", dubloom::Json::array());
  ASSERT_EQ(reply["ok"], true) << dubloom::dump(reply);
  EXPECT_EQ(reply["data"]["title"], "原始 视频 文件.mp4");
  EXPECT_EQ(reply["data"]["bytes"], 5);
  EXPECT_EQ(reply["data"]["duration"], 12.5);
}

}  // namespace
