// What the save-as tests of every system share: the messages, a result of a little over two
// copy chunks, and the names in a folder.
#pragma once

#include "common/digest.hpp"
#include "common/error.hpp"
#include "output/output.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace dubloom::output_testing {

inline const char* const MISSING = "本机成片不存在，可能已另存为或被移动";
inline const char* const EXISTS = "目标文件已存在，请选择其他名称，已有文件不会被覆盖";
inline const char* const FAILED = "另存为失败，原成片已保留，请检查磁盘空间和目录权限";

inline std::string message_of(const std::function<void()>& action) {
  try {
    action();
  } catch (const ClientError& e) {
    EXPECT_EQ(e.code(), "CLIENT_ERROR");
    return e.message();
  }
  return "";
}

// Bytes that differ from chunk to chunk, a little over two copy chunks.
inline std::string video_bytes() {
  std::string bytes(2 * output::COPY_CHUNK + 12345, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 131 + i / 4096) & 0xff);
  return bytes;
}

inline std::vector<std::string> names_in(const std::filesystem::path& folder) {
  std::vector<std::string> out;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) out.push_back(entry.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// What a save of bytes from <dir>/run.mp4 to <dir>/out/saved.mp4 that died left: the source
// in place and, under the name, the whole copy (saved) or nothing but hidden temporaries;
// then a second save under that name is refused (saved) or works.
inline void expect_after_killed_save(const std::filesystem::path& dir, const std::string& bytes, bool saved) {
  namespace fs = std::filesystem;
  const auto destination = dir / "out" / "saved.mp4";
  EXPECT_EQ(sha256_file(dir / "run.mp4"), sha256_hex(bytes));
  for (const auto& name : names_in(dir / "out"))
    EXPECT_TRUE(name == "saved.mp4" ? saved : name.rfind(".dubloom-saving-", 0) == 0) << name;
  if (saved) {
    EXPECT_EQ(sha256_file(destination), sha256_hex(bytes));
    EXPECT_EQ(message_of([&] { output::move_result(dir / "run.mp4", destination); }), EXISTS);
  } else {
    EXPECT_FALSE(fs::exists(fs::symlink_status(destination)));
    EXPECT_EQ(output::move_result(dir / "run.mp4", destination), destination);
    EXPECT_EQ(names_in(dir / "out"), std::vector<std::string>{"saved.mp4"});
    EXPECT_EQ(sha256_file(destination), sha256_hex(bytes));
    EXPECT_FALSE(fs::exists(dir / "run.mp4"));
  }
}

}  // namespace dubloom::output_testing
