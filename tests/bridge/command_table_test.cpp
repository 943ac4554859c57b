// The command table is whole: the page calls only commands of the table, every row has its
// handler, and exactly the long-holding commands run under the bridge lock.
#include "bridge/command_table.hpp"
#include "support/testing.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <set>

using dubloom::Json;
using namespace dubloom::bridge;
namespace fs = std::filesystem;

namespace {

// The command names the page's scripts call: run("name", …)-style helpers and direct calls
// of window.dubloom.api.name(…).
std::set<std::string> page_commands() {
  static const std::regex helper(R"re(\b(?:run|call|invoke|command|send)\(\s*["'`]([a-z_]+)["'`])re");
  static const std::regex direct(R"re(\bapi(?:\(\))?\s*\.\s*([a-z_]+)\s*\()re");
  std::set<std::string> names;
  for (const auto& entry : fs::recursive_directory_iterator(dubloom::testing::source_dir() / "frontend" / "desktop")) {
    if (!entry.is_regular_file() || entry.path().extension() != ".js") continue;
    const std::string text = dubloom::testing::read_file(entry.path());
    for (const auto* pattern : {&helper, &direct})
      for (std::sregex_iterator it(text.begin(), text.end(), *pattern), end; it != end; ++it) names.insert((*it)[1]);
  }
  return names;
}

}  // namespace

TEST(CommandTable, ThePageCallsOnlyCommandsOfTheTable) {
  const auto called = page_commands();
  // The scan sees the page's calls at all.
  for (const char* known : {"bootstrap", "dashboard", "qr_login", "poll_login", "sms_login", "logout"})
    EXPECT_TRUE(called.count(known)) << known;
  std::set<std::string> names;
  for (const auto& row : command_table()) names.insert(row.name);
  for (const auto& name : called) EXPECT_TRUE(names.count(name)) << "the page calls an unknown command " << name;
}

TEST(CommandTable, RowsHaveHandlersAndTheLockRules) {
  const std::set<std::string> serialised = {"sms_login",    "logout",       "create_payment", "create_task",
                                            "task",         "start_step",   "prepare",        "separate_audio",
                                            "compose",      "restart_step", "toggle_auto",    "save_result",
                                            "open_output",  "delete_task"};
  std::set<std::string> seen;
  for (const auto& row : command_table()) {
    EXPECT_TRUE(seen.insert(row.name).second) << "two rows for " << row.name;
    EXPECT_TRUE(static_cast<bool>(row.handler)) << row.name;
    EXPECT_LE(row.arguments.least, row.arguments.most) << row.name;
    for (auto index : row.arguments.ids) EXPECT_LT(index, row.arguments.most) << row.name;
    EXPECT_EQ(row.lock == LockRule::bridge_lock, serialised.count(row.name) == 1) << row.name;
    // The claim of the local job and the checks before it are one locked step.
    if (row.runs == Runs::local_job) {
      EXPECT_EQ(row.lock, LockRule::bridge_lock) << row.name;
    }
  }
  EXPECT_EQ(seen.size(), 27u);
}

// The step kinds start by the commands the page and automation both use.
TEST(CommandTable, StepCommandsByKindAndExecutor) {
  struct Case {
    const char* step;
    const char* command;
    bool local;
  };
  const Case cases[] = {
      {R"({"endpoint": "audio-prepare", "executor": "client"})", "prepare", true},
      {R"({"endpoint": "audio-prepare", "executor": "cloud"})", "start_step", false},
      {R"({"endpoint": "audio-separation"})", "separate_audio", true},
      {R"({"endpoint": "composition", "executor": "cloud"})", "compose", true},
      {R"({"endpoint": "translation", "executor": "client"})", "start_step", true},
      {R"({"endpoint": "speech"})", "start_step", false},
  };
  for (const auto& c : cases) {
    const Json record = Json::parse(c.step);
    const dubloom::api::Step step(record);
    EXPECT_STREQ(step_command(step), c.command) << c.step;
    EXPECT_EQ(step.runs_locally(), c.local) << c.step;
  }
}
