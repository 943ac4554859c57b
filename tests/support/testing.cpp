/*
 * Gives tests a scratch directory, temporary environment changes, path lookup and whole-file reads
 * and writes. The two classes act in their constructor and undo it in their destructor. Each
 * directory lookup prefers a non-empty environment variable, and fixture() builds on
 * fixtures_dir(), which falls back to a path beside source_dir().
 */
#include "support/testing.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <unistd.h>

namespace dubloom::testing {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "dubloom-test-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so it needs a writable buffer, which then holds
  // the real path.
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  // Copied because setenv may invalidate the pointer from getenv. An empty old_ means the variable
  // was not set, and the destructor then unsets it.
  if (const char* old = std::getenv(name_.c_str())) old_ = old;
  if (value) setenv(name_.c_str(), value->c_str(), 1);
  else unsetenv(name_.c_str());
}

ScopedEnv::~ScopedEnv() {
  if (old_) setenv(name_.c_str(), old_->c_str(), 1);
  else unsetenv(name_.c_str());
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
  auto path = fixtures_dir() / relative;
  if (std::filesystem::exists(path)) return path;
  const char* ci = std::getenv("CI");
  if (ci && std::string(ci) == "true") {
    ADD_FAILURE() << "reference data missing: " << path;
  } else {
    // GTEST_SKIP() contains a plain return, which does not compile in a function that returns a
    // value. This only records the skip, so the caller has to return by itself.
    GTEST_MESSAGE_("reference data missing", ::testing::TestPartResult::kSkip);
  }
  return std::nullopt;
}

void write_file(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace dubloom::testing
