// Links and reparse points on Windows under Wine: what deletion and save-as rely on. The
// links are made by the host before the run (make_links.cmake).
//
// What Wine 8 can show: its CreateSymbolicLinkW reports success without making anything and
// FSCTL_SET_REPARSE_POINT fails, but a host's link to a folder appears as a reparse point.
// Host links to files appear as plain files and dangling ones not at all: those cases are
// tested on Linux only.
#include "platform/files.hpp"
#include "platform/links.hpp"
#include "support/testing.hpp"

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;

const fs::path LINKS = fs::path(DUBLOOM_LINKS_DIR);
fs::path named(const char8_t* name) { return LINKS / fs::path(name); }

TEST(WindowsLinks, ReparsePointsAreLinksPlainEntriesAreNot) {
  ASSERT_TRUE(fs::is_directory(named(u8"目标 文件夹")));
  struct Case {
    const char8_t* name;
    bool link;
  };
  const Case cases[] = {
      {u8"目标 文件夹", false}, {u8"目标 文件夹/file.txt", false}, {u8"missing", false}, {u8"folder link", true}};
  for (const auto& c : cases) EXPECT_EQ(dubloom::platform::is_link(named(c.name)), c.link);
}

TEST(WindowsLinks, OpeningRefusesLinksAndFolders) {
  using dubloom::platform::File;
  const auto refused = [](const fs::path& path, std::uintmax_t limit = dubloom::platform::ANY_SIZE) {
    try {
      File::open_input(path, limit);
    } catch (const std::system_error& e) {
      return e.code();
    }
    return std::error_code();
  };
  EXPECT_EQ(refused(named(u8"folder link")), std::errc::too_many_symbolic_link_levels);
  EXPECT_EQ(refused(named(u8"目标 文件夹")), std::errc::invalid_argument);
  EXPECT_EQ(refused(named(u8"目标 文件夹/file.txt"), 3), std::errc::file_too_large);
  EXPECT_EQ(refused(named(u8"missing")), std::errc::no_such_file_or_directory);
  EXPECT_EQ(dubloom::platform::read_small_file(named(u8"目标 文件夹/file.txt"), 100), "kept");
  EXPECT_THROW(dubloom::platform::check_regular_file(named(u8"folder link")), std::system_error);
  EXPECT_NO_THROW(dubloom::platform::check_regular_file(named(u8"目标 文件夹/file.txt")));
}

TEST(WindowsLinks, ClearingANameRemovesTheLinkNeverItsTarget) {
  try {
    dubloom::platform::clear_name(named(u8"removed link"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(named(u8"removed link"))));
  } catch (const std::system_error&) {
    // Wine 8 cannot remove a host's link to a folder (it sees the folder's content); what
    // matters is that the content stays.
  }
  EXPECT_EQ(dubloom::testing::read_file(named(u8"目标 文件夹/file.txt")), "kept");
  dubloom::platform::clear_name(named(u8"目标 文件夹"));  // a real folder stays
  EXPECT_TRUE(fs::is_directory(named(u8"目标 文件夹")));
  dubloom::platform::clear_name(named(u8"missing"));  // nothing at the name is fine
}

TEST(WindowsFiles, CreatedFilesReplaceWhatWasThereAndKeepTheirBytes) {
  dubloom::testing::TempDir dir;
  fs::path folder = dir.path();
  while (folder.native().size() < 310) folder /= fs::path(u8"很长的 文件夹 名字");
  fs::create_directories(folder);
  const fs::path file = folder / fs::path(u8"结果 文件.srt");
  dubloom::platform::write_new_file(file, "old, longer content\n");
  dubloom::platform::write_new_file(file, "1\r\n新\n", true);
  EXPECT_EQ(dubloom::platform::read_small_file(file, 100), "1\r\n新\n");  // bytes as given, no text mode
}

}  // namespace
