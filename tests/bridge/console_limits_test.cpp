// dubloom-console on hostile input: many lines, deep or wide lines, NUL bytes, overlong lines.
// Each completes within the test timeout and every line gets its answer.
#include "support/testing.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

namespace {

using dubloom::testing::ScopedEnv;
using dubloom::testing::TempDir;
using nlohmann::json;

// Runs the console with HOME in a temporary directory and the service URL on a loopback port where
// this fixture starts nothing. The directory is declared before the override that uses its path,
// so it is built first and removed last.
class ConsoleLimits : public ::testing::Test {
 protected:
  ConsoleLimits() : home_env_("HOME", home_.path().string()), api_env_("DUBLOOM_API_URL", "http://127.0.0.1:9") {}

  // Runs the console on the text; returns its output lines.
  std::vector<json> run(const std::string& text, const std::string& options = "") {
    const auto input = home_ / "in.jsonl";
    const auto output = home_ / "out.jsonl";
    dubloom::testing::write_file(input, text);
    const auto console = dubloom::testing::binary_dir() / "bin" / "dubloom-console";
    const std::string command =
        "'" + console.string() + "' " + options + " < '" + input.string() + "' > '" + output.string() + "'";
    // Refused lines must not change the exit status: the console still has to end with 0.
    EXPECT_EQ(std::system(command.c_str()), 0);
    std::vector<json> lines;
    std::istringstream out(dubloom::testing::read_file(output));
    // Each output line must be a complete JSON document; parse throws on anything else, which
    // fails the test.
    for (std::string line; std::getline(out, line);) lines.push_back(json::parse(line));
    return lines;
  }

  TempDir home_;
  ScopedEnv home_env_, api_env_;
};

const json GENERIC = json::parse(R"({"ok":false,"code":"CLIENT_ERROR","message":"操作未完成，请刷新服务端状态后重试"})");

TEST_F(ConsoleLimits, FortyThousandParallelLinesAllComplete) {
  std::string text;
  // Without --serial the answers may come in any order, so each line carries its own id from 0 to
  // 39999.
  for (int i = 0; i < 40000; ++i) text += R"({"id":)" + std::to_string(i) + R"(,"command":"no_such_command","args":[]})" "\n";
  const auto lines = run(text);
  ASSERT_EQ(lines.size(), 40000u);
  std::vector<bool> seen(40000);
  for (const auto& line : lines) {
    // An id of 40000 or more makes at() throw. With exactly 40000 answers and every slot marked,
    // no id can be missing or repeated.
    seen.at(line["id"].get<std::size_t>()) = true;
    EXPECT_EQ(line["envelope"]["ok"], false);
  }
  EXPECT_EQ(std::count(seen.begin(), seen.end(), true), 40000);
}

TEST_F(ConsoleLimits, DeepWideNulAndOverlongLinesAreAnsweredAsMalformed) {
  std::string deep_id = R"({"id":)";
  for (int i = 0; i < 50000; ++i) deep_id += "[";
  for (int i = 0; i < 50000; ++i) deep_id += "]";
  deep_id += R"(,"command":"no_such_command"})";
  std::string deep_args = R"({"id":2,"command":"no_such_command","args":[)";
  // Both halves add to the nesting. Two levels would give {"a":{"a":1,"b":2},"b":2}.
  for (int i = 0; i < 50000; ++i) deep_args += "{\"a\":";
  deep_args += "1";
  for (int i = 0; i < 50000; ++i) deep_args += ",\"b\":2}";
  deep_args += "]}";
  // 12 MB of distinct keys: answered (the command is unknown) in linear time.
  std::string wide = R"({"id":3,"command":"no_such_command","args":[{)";
  for (int i = 0; i < 1000000; ++i) wide += (i ? ",\"" : "\"") + std::to_string(i) + "\":1";
  wide += "}]}";
  // The part before the NUL is a valid request by itself. A reader that stopped there would answer
  // with id 4, while the test demands a null id.
  const std::string nul = std::string(R"({"id":4,"command":"no_such_command"})") + '\0' + "tail";
  // 17 << 20 is 17825792 filler bytes. The line is well-formed JSON, so only its length can get it
  // refused.
  const std::string overlong = R"({"id":5,"command":"no_such_command","args":[")" + std::string(17 << 20, 'x') + "\"]}";
  // Four of the five answers have a null id, so they can only be told apart by position, which
  // --serial keeps in input order.
  const auto lines = run(deep_id + "\n" + deep_args + "\n" + wide + "\n" + nul + "\n" + overlong + "\n", "--serial");
  ASSERT_EQ(lines.size(), 5u);
  for (std::size_t i : {0u, 1u, 3u, 4u}) {
    EXPECT_EQ(lines[i]["id"], nullptr) << i;
    EXPECT_EQ(lines[i]["envelope"], GENERIC) << i;
  }
  EXPECT_EQ(lines[2]["id"], 3);  // read whole: the unknown command is what fails
  EXPECT_EQ(lines[2]["envelope"]["ok"], false);
}

}  // namespace
