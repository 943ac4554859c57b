// The application root of a program as it is installed and as it runs from this build: found
// from the program's own file, whatever the working directory and whatever link started it.
// dubloom-tool's probe shows which ffprobe the program chose: each fake one prints its own
// duration.
#include "media_support.hpp"

#include "common/json.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace dubloom::testing {
namespace {

namespace fs = std::filesystem;

fs::path built_tool() { return platform::executable_path().parent_path().parent_path() / "bin" / "dubloom-tool"; }

void fake_probe(const fs::path& path, const std::string& duration) {
  write_script(path, "printf '%s' '{\"format\": {\"duration\": \"" + duration + "\"}, \"streams\": []}'\n");
}

Json probe_with(const fs::path& program, const fs::path& working_directory, const fs::path& file) {
  platform::ProcessSpec spec;
  spec.argv = {program.string(), "media", "probe", file.string()};
  spec.working_directory = working_directory;
  const auto done = platform::run_captured(spec, std::chrono::seconds(60));
  EXPECT_TRUE(done.out.size() > 0) << done.err;
  return parse(done.out.empty() ? "{}" : done.out);
}

// An installed copy: the program in its application root beside the page, with the generic
// tool (duration 1.5) and an architecture-specific one (2.5) that only a source-tree run may use.
struct Installed {
  TempDir dir;
  fs::path root = dir / "usr-lib-dubloom";
  fs::path program = root / "dubloom-tool";
  explicit Installed(bool with_tools) {
    fs::create_directories(root / "frontend" / "desktop");
    write_file(root / "frontend" / "desktop" / "index.html", "<title>DubLoom</title>");
    fs::copy_file(built_tool(), program);
    if (with_tools) {
      fake_probe(root / "exec" / "mac" / "ffprobe", "1.5");
      fake_probe(root / "exec" / "mac" / platform::architecture() / "ffprobe", "2.5");
    }
    fs::create_directories(dir / "bin");
    fs::create_symlink(program, dir / "bin" / "dubloom-tool");
    write_file(video(), "");  // the fake tools never read it
  }
  fs::path video() const { return dir / "any.mp4"; }
};

TEST(InstalledRoot, ProgramFindsItsOwnToolsFromAnyWorkingDirectoryAndThroughALink) {
  Installed installed(true);
  // The source tree's top holds exec/mac/<architecture>/ffprobe (the real one) and the page:
  // neither may be taken by the installed program run there.
  const struct {
    const char* name;
    fs::path program;
    fs::path working_directory;
  } cases[] = {
      {"in the source tree", installed.program, source_dir()},
      {"through a link, in /", installed.dir / "bin" / "dubloom-tool", "/"},
  };
  for (const auto& c : cases) {
    const Json out = probe_with(c.program, c.working_directory, installed.video());
    EXPECT_EQ(out.value("duration", 0.0), 1.5) << c.name << ": " << out.dump();
  }
}

TEST(InstalledRoot, ProgramWithoutItsToolsReportsThemMissingInsteadOfBorrowingOthers) {
  Installed installed(false);
  const Json out = probe_with(installed.program, source_dir(), installed.video());
  EXPECT_EQ(out.value("code", ""), "MISSING_MEDIA_TOOL") << out.dump();
}

// A run from this build, started elsewhere, still takes the source tree's own tools.
TEST(InstalledRoot, BuildOfTheSourceTreeUsesTheTreeFromAnyWorkingDirectory) {
  TempDir dir;
  ffmpeg({"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=8000:duration=1", (dir / "tone.wav").string()});
  const Json out = probe_with(built_tool(), "/", dir / "tone.wav");
  EXPECT_NEAR(out.value("duration", 0.0), 1.0, 0.01) << out.dump();
}

}  // namespace
}  // namespace dubloom::testing
