/*
 * Gives test suites scratch directories, temporary environment changes, source, build and fixture
 * locations, and whole-file byte I/O. The two guard classes act in their constructors and undo it
 * in their destructors, so cleanup also happens when a test returns early. An environment variable
 * can override each location, and the fixture folder is derived from the source folder when its
 * own variable is absent or empty.
 */
#include "support/testing.hpp"

#include "common/identifier.hpp"
#include "common/text.hpp"
#include "platform/directory.hpp"
#include "platform/environment.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace dubloom::testing {

TempDir::TempDir() {
  // create_directory fails on an existing entry, so the directory is this object's own.
  for (int attempt = 0; attempt < 16; ++attempt) {
    auto candidate = std::filesystem::temp_directory_path() / utf8_path("dubloom-test-" + fresh_identifier().substr(0, 8));
    if (std::filesystem::create_directory(candidate)) {
      path_ = candidate;
      return;
    }
  }
  // The destructor does not run for a constructor that throws, so no tree is removed in this case.
  throw std::runtime_error("no fresh temporary directory");
}

TempDir::~TempDir() {
  std::error_code ec;
  platform::remove_tree(path_, ec);
}

std::filesystem::path TempDir::operator/(const std::string& name) const { return path_ / utf8_path(name); }

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  // The old value has to be read before the overwrite, or the destructor would restore the test's
  // own value.
  old_ = platform::environment(name_);
  platform::set_environment(name_, value);
}

ScopedEnv::~ScopedEnv() {
  // An exception leaving a destructor would end the process, so a failed restore is dropped.
  try {
    platform::set_environment(name_, old_);
  } catch (...) {
  }
}

std::filesystem::path source_dir() {
  if (const char* dir = std::getenv("DUBLOOM_SOURCE_DIR"); dir && *dir) return dir;
  return DUBLOOM_TEST_SOURCE_DIR;
}

std::filesystem::path binary_dir() {
  if (const char* dir = std::getenv("DUBLOOM_BINARY_DIR"); dir && *dir) return dir;
  return DUBLOOM_TEST_BINARY_DIR;
}

std::filesystem::path fixtures_dir() {
  if (const char* dir = std::getenv("DUBLOOM_FIXTURES"); dir && *dir) return dir;
  return source_dir().parent_path() / "shared" / "fixtures";
}

std::optional<std::filesystem::path> fixture(const std::string& relative) {
  auto path = fixtures_dir() / utf8_path(relative);
  if (std::filesystem::exists(path)) return path;
  const char* ci = std::getenv("CI");
  if (ci && std::string(ci) == "true") {
    ADD_FAILURE() << "reference data missing: " << path;
  } else {
    // GTEST_SKIP contains a return without a value, which cannot compile in a function returning
    // an optional; this macro records the skip and lets the empty result follow.
    GTEST_MESSAGE_("reference data missing", ::testing::TestPartResult::kSkip);
  }
  return std::nullopt;
}

void write_file(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path_text(path));
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path_text(path));
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace dubloom::testing
