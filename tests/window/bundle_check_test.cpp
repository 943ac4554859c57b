// The self-check's verdict, report file and failure reports, with a stand-in window.
#include "bundle_check/check.hpp"
#include "common/error.hpp"
#include "support/testing.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <stdexcept>

namespace {

using dubloom::Json;
using dubloom::testing::TempDir;

// Answers the probes from a list (the last one repeats) or fails them.
class ScriptedWindow : public dubloom::platform::Window {
 public:
  // Must hold at least one entry before a successful evaluate(), which reads the front without
  // checking.
  std::deque<Json> answers;
  bool fail = false;
  int evaluations = 0;
  // Counted rather than flagged, so that a second destroy() would also be noticed.
  int destroyed = 0;

  std::optional<std::filesystem::path> open_file(const std::string&,
                                                 const std::vector<dubloom::platform::FileFilter>&) override {
    return std::nullopt;
  }
  std::optional<std::filesystem::path> save_file(const std::string&, const std::string&,
                                                 const std::vector<dubloom::platform::FileFilter>&) override {
    return std::nullopt;
  }
  void confirm(const std::string&, const std::string&) override {}
  // Counts the probe before a possible failure, so evaluations includes the one that throws.
  // Popping stops at the last answer, which lets a page stay in its final state however many more
  // probes arrive.
  Json evaluate(const std::string& expression) override {
    EXPECT_EQ(expression, dubloom::bundle_check::PROBE_EXPRESSION);
    ++evaluations;
    if (fail) throw std::runtime_error("页面脚本无法执行");
    Json answer = answers.front();
    if (answers.size() > 1) answers.pop_front();
    return answer;
  }
  void destroy() override { ++destroyed; }
};

// Meets the four conditions of page_ready(); the tests below use it as it is or spoil one field of
// a copy.
const Json READY_PAGE = {{"title", "DubLoom 视频译制工作台"}, {"text", "视频译制工作台\n登录"},
                         {"bridge", true}, {"styled", true}};

TEST(CheckWindow, ReportsAPageThatBecomesReadyAfterAFewProbes) {
  TempDir tmp;
  ScriptedWindow window;
  // The first probe finds no value and the second a page that is still blank, so polling has to go
  // on until the third.
  window.answers = {Json(), {{"title", ""}, {"text", ""}, {"bridge", false}, {"styled", false}}, READY_PAGE};
  const auto started = std::chrono::steady_clock::now();
  dubloom::bundle_check::check_window(window, tmp / "report.json", [] { return std::string("Secret Service"); });
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(window.evaluations, 3);
  // Three probes have two waits between them, so at least 1.9 s implies about one second per wait.
  // The upper bound shows that polling ends once the page is ready.
  EXPECT_GE(took, std::chrono::milliseconds(1900));
  EXPECT_LT(took, std::chrono::seconds(5));
  EXPECT_EQ(window.destroyed, 1);
  // The whole text is compared, which fixes the order of the fields: those from the page first,
  // then the credential backend and the verdict. There is no newline at the end.
  EXPECT_EQ(dubloom::testing::read_file(tmp / "report.json"),
            "{\n"
            "  \"title\": \"DubLoom 视频译制工作台\",\n"
            "  \"text\": \"视频译制工作台\\n登录\",\n"
            "  \"bridge\": true,\n"
            "  \"styled\": true,\n"
            "  \"credential_backend\": \"Secret Service\",\n"
            "  \"ok\": true\n"
            "}");
}

// Either source of failure, the page script or the credential lookup, must be caught inside
// check_window() and written as kind and message. The report then holds no page fields, even in
// the vault case where the page itself was ready.
TEST(CheckWindow, FailuresBecomeAnErrorReportAndTheWindowStillCloses) {
  const struct {
    const char* name;
    bool evaluation_fails;
    bool vault_missing;
    const char* error;
  } cases[] = {
      {"evaluation", true, false, "RuntimeError: 页面脚本无法执行"},
      {"vault", false, true, "ClientError: 当前系统暂不支持安全保存登录状态"},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    // The old content is longer than the new report, so writing without truncation would leave its
    // tail behind and the comparison would fail.
    dubloom::testing::write_file(tmp / "report.json", "an older report that is longer than the new one");
    ScriptedWindow window;
    window.fail = c.evaluation_fails;
    window.answers = {READY_PAGE};
    const bool vault_missing = c.vault_missing;
    dubloom::bundle_check::check_window(window, tmp / "report.json", [vault_missing] {
      if (vault_missing) throw dubloom::ClientError("当前系统暂不支持安全保存登录状态", "SESSION_STORE_ERROR");
      return std::string("Secret Service");
    });
    EXPECT_EQ(window.destroyed, 1) << c.name;
    EXPECT_EQ(dubloom::testing::read_file(tmp / "report.json"),
              std::string("{\n  \"ok\": false,\n  \"error\": \"") + c.error + "\"\n}")
        << c.name;
  }
}

TEST(CheckWindow, AnUnwritableReportPathLeavesNoReportButClosesTheWindow) {
  TempDir tmp;
  ScriptedWindow window;
  window.answers = {READY_PAGE};
  // The parent folder does not exist and must not be created. The call has to return normally all
  // the same, since an exception leaving it would fail the test before the window is checked.
  const auto report = tmp / "missing-folder" / "report.json";
  dubloom::bundle_check::check_window(window, report, [] { return std::string("Secret Service"); });
  EXPECT_EQ(window.destroyed, 1);
  EXPECT_FALSE(std::filesystem::exists(report));
}

// Spoils one field at a time, which shows that no condition is covered by another. The last entry
// is the text "true" in place of the boolean, so a value that merely looks true must not count.
TEST(PageReady, NeedsAllFourConditions) {
  EXPECT_TRUE(dubloom::bundle_check::page_ready(READY_PAGE));
  const struct {
    const char* key;
    Json value;
  } spoilers[] = {
      {"title", "视频译制工作台"}, {"text", "DubLoom"}, {"bridge", false}, {"styled", false}, {"bridge", "true"},
  };
  for (const auto& spoiler : spoilers) {
    Json probe = READY_PAGE;
    probe[spoiler.key] = spoiler.value;
    EXPECT_FALSE(dubloom::bundle_check::page_ready(probe)) << spoiler.key;
    // The verdict in the report has to agree with page_ready(), even though a credential backend
    // is present.
    EXPECT_EQ(dubloom::bundle_check::report(probe, "Secret Service")["ok"], false) << spoiler.key;
  }
  // An object without the expected keys must give false instead of throwing.
  EXPECT_FALSE(dubloom::bundle_check::page_ready(Json::object()));
  // No value from the page: only the vault and the verdict.
  EXPECT_EQ(dubloom::dump(dubloom::bundle_check::report(Json::object(), "Secret Service")),
            R"({"credential_backend":"Secret Service","ok":false})");
}

}  // namespace
