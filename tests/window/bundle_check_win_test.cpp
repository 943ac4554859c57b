// The self-check of the running program on Windows: its report names the vault the bridge's
// session store uses, Windows Credential Manager.
#include "bridge/bridge.hpp"
#include "bundle_check/check.hpp"
#include "support/testing.hpp"

#include <gtest/gtest.h>

namespace {

// A page that is ready at the first probe.
class ReadyWindow : public dubloom::platform::Window {
 public:
  int destroyed = 0;
  std::optional<std::filesystem::path> open_file(const std::string&, const std::vector<dubloom::platform::FileFilter>&) override {
    return std::nullopt;
  }
  std::optional<std::filesystem::path> save_file(const std::string&, const std::string&,
                                                 const std::vector<dubloom::platform::FileFilter>&) override {
    return std::nullopt;
  }
  void confirm(const std::string&, const std::string&) override {}
  dubloom::Json evaluate(const std::string&) override {
    return {{"title", "DubLoom 视频译制工作台"}, {"text", "视频译制工作台"}, {"bridge", true}, {"styled", true}};
  }
  void destroy() override { ++destroyed; }
};

TEST(CheckWindowOnWindows, TheReportNamesCredentialManager) {
  dubloom::testing::TempDir home;
  dubloom::testing::ScopedEnv profile("USERPROFILE", home.path().string());
  dubloom::bridge::Bridge bridge;
  ReadyWindow window;
  dubloom::bundle_check::check_window(window, home / "report.json", bridge);
  EXPECT_EQ(window.destroyed, 1);
  const auto report = dubloom::Json::parse(dubloom::testing::read_file(home / "report.json"));
  EXPECT_EQ(report.value("credential_backend", ""), "Windows Credential Manager");
  EXPECT_EQ(report.value("ok", false), true);
}

}  // namespace
