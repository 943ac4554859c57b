// A workspace full of what a task leaves behind, and the user's own files outside it, for the
// clean-up tests of every system.
#pragma once

#include "common/error.hpp"
#include "support/testing.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

namespace dubloom::cleanup_testing {

// Sets up, in a temporary folder, a nested workspace with loose files and a subfolder, beside a
// separate "mine" folder. Tests run the removal on ws_ and then compare the files under "mine"
// byte for byte, while code_of turns a refusal into strings.
class CleanupTest : public ::testing::Test {
 protected:
  CleanupTest() : ws_(dir_ / "DubLoom_Media" / "user" / "task") {
    std::filesystem::create_directories(ws_ / "separating-1" / "deep");
    testing::write_file(ws_ / "silent.mp4", "s");
    testing::write_file(ws_ / "source.wav", "w");
    testing::write_file(ws_ / "separating-1" / "deep" / "chunk.f32", "c");
    std::filesystem::create_directories(dir_ / "mine" / "photos");
    testing::write_file(dir_ / "mine" / "photos" / "a.jpg", "photo");
    testing::write_file(dir_ / "mine" / "film.mp4", "film");
  }

  void expect_user_files_untouched() {
    EXPECT_EQ(testing::read_file(dir_ / "mine" / "photos" / "a.jpg"), "photo");
    EXPECT_EQ(testing::read_file(dir_ / "mine" / "film.mp4"), "film");
  }

  testing::TempDir dir_;
  // Must stay declared after dir_: the constructor builds it from dir_, and members are
  // initialised in declaration order.
  std::filesystem::path ws_;
};

// Gives "" when nothing is thrown; exceptions other than ClientError pass through.
inline std::string code_of(const std::function<void()>& action, std::string* message = nullptr) {
  try {
    action();
  } catch (const ClientError& e) {
    if (message) *message = e.message();
    return e.code();
  }
  return "";
}

}  // namespace dubloom::cleanup_testing
