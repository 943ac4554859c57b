// Media made by FFmpeg's own generators and fake tools under a temporary application root.
#pragma once

#include "media/root.hpp"
#include "platform/process.hpp"
#include "platform/system.hpp"
#include "support/testing.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

namespace dubloom::testing {

// The real tools, as the application root of the source tree provides them.
inline std::string real_tool(const std::string& name) {
  const auto root = source_dir() / "exec" / "mac";
  const auto specific = root / platform::architecture() / name;
  return std::filesystem::exists(specific) ? specific.string() : (root / name).string();
}

// Runs the real ffmpeg with the given arguments; the test fails when it does not succeed.
inline void ffmpeg(std::vector<std::string> args) {
  platform::ProcessSpec spec;
  spec.argv = {real_tool("ffmpeg"), "-nostdin", "-hide_banner", "-loglevel", "error", "-y"};
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  const auto done = platform::run_captured(spec, std::chrono::minutes(5));
  ASSERT_EQ(done.status, 0) << done.err;
}

inline std::string ffprobe_json(const std::filesystem::path& file) {
  platform::ProcessSpec spec;
  spec.argv = {real_tool("ffprobe"), "-v", "error", "-show_format", "-show_streams", "-of", "json",
               file.string()};
  return platform::run_captured(spec, std::chrono::seconds(60)).out;
}

inline void write_script(const std::filesystem::path& path, const std::string& body) {
  std::filesystem::create_directories(path.parent_path());
  write_file(path, "#!/bin/sh\n" + body);
  ::chmod(path.c_str(), 0755);
}

// A temporary application root whose exec/mac/<architecture>/ holds the given scripts (or,
// for tools not given, links to the real ones); replaced back on destruction.
class FakeRoot {
 public:
  FakeRoot() { media::set_root(dir_.path()); }
  ~FakeRoot() { media::set_root({}); }
  std::filesystem::path tool(const std::string& name) const {
    return dir_.path() / "exec" / "mac" / platform::architecture() / name;
  }
  void script(const std::string& name, const std::string& body) const { write_script(tool(name), body); }
  void link_real(const std::string& name) const {
    std::filesystem::create_directories(tool(name).parent_path());
    std::filesystem::create_symlink(real_tool(name), tool(name));
  }
  const std::filesystem::path& path() const { return dir_.path(); }

 private:
  TempDir dir_;
};

}  // namespace dubloom::testing
