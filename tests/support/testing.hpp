// Small helpers shared by the test suites.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace dubloom::testing {

// A fresh directory removed (with its contents) when the object goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  // The name is UTF-8 text.
  std::filesystem::path operator/(const std::string& name) const;

 private:
  std::filesystem::path path_;
};

// Sets (or, with nothing, unsets) an environment variable for the object's lifetime.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// The top of the source tree, and the build tree the tests belong to.
std::filesystem::path source_dir();
std::filesystem::path binary_dir();
// The shared reference data beside the checkout (../shared/fixtures), or DUBLOOM_FIXTURES.
std::filesystem::path fixtures_dir();
// A file of the shared reference data. When it is missing the current test is skipped, or
// fails when CI=true; callers return when it yields nothing:
//   auto file = dubloom::testing::fixture("separation/apply-tiny.f32"); if (!file) return;
std::optional<std::filesystem::path> fixture(const std::string& relative);

void write_file(const std::filesystem::path& path, const std::string& bytes);
std::string read_file(const std::filesystem::path& path);

}  // namespace dubloom::testing
