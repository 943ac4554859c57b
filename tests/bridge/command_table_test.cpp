// The command table is whole: every command the shipped page calls has a handler, and only
// the commands still to come answer that this version cannot do them yet.
#include "bridge/bridge.hpp"
#include "support/testing.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <set>

using dubloom::Json;
using dubloom::bridge::Bridge;
namespace fs = std::filesystem;

namespace {

// The commands that may lack a handler in this build (a command lands with its module): none.
const std::set<std::string> STILL_TO_COME = {};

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

TEST(CommandTable, EveryCommandThePageCallsHasAHandler) {
  const auto called = page_commands();
  // The scan sees the page's calls at all.
  for (const char* known : {"bootstrap", "dashboard", "qr_login", "poll_login", "sms_login", "logout"})
    EXPECT_TRUE(called.count(known)) << known;
  const auto& names = Bridge::command_names();
  for (const auto& name : called) {
    EXPECT_TRUE(std::find(names.begin(), names.end(), name) != names.end()) << "the page calls an unknown command " << name;
    if (!STILL_TO_COME.count(name)) EXPECT_TRUE(Bridge::has_handler(name)) << "the page calls " << name << " without a handler";
  }
}

// When a command still to come gets its handler, it leaves the list.
TEST(CommandTable, OnlyTheCommandsStillToComeLackAHandler) {
  for (const auto& name : Bridge::command_names())
    EXPECT_EQ(Bridge::has_handler(name), !STILL_TO_COME.count(name)) << name;
  for (const auto& name : STILL_TO_COME)
    EXPECT_TRUE(std::find(Bridge::command_names().begin(), Bridge::command_names().end(), name) !=
                Bridge::command_names().end()) << name;
}
