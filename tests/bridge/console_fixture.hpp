// dubloom-console run end to end against a loopback business service and the real Secret
// Service: the fixture shared by the console suites.
#pragma once

#include "bridge/fake_service.hpp"
#include "common/digest.hpp"
#include "support/testing.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace dubloom::testing {

inline std::string shell_quote(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

class ConsoleTest : public ::testing::Test {
 protected:
  ConsoleTest()
      : home_env_("HOME", home_.path().string()), api_env_("DUBLOOM_API_URL", service_.url() + "/"),
        auth_env_("DUBLOOM_AUTH_URL", service_.url() + "/auth//") {}

  void SetUp() override {
    service_.ok("GET /v1/user/profile", Json::parse(R"({"user_id": 42})"));
    service_.ok("GET /v1/tasks", Json::parse(R"({"items": [], "total": 0})"));
    service_.ok("GET /v1/task-steps", Json::array());
    service_.ok("GET /v1/languages", Json::array());
  }
  void TearDown() override { vault("clear"); }

  // The vault account of this deployment: SHA-256 of base, a line feed and the user-centre base.
  std::string account() const { return dubloom::sha256_hex(service_.url() + "\n" + service_.url() + "/auth"); }

  // secret-tool, the desktop's own tool, on the same entry the client uses.
  std::string vault(const std::string& action, const std::string& secret = "") {
    const std::string attributes = " service com.zq.DubLoom.login username " + account();
    std::string command;
    if (action == "store") command = "printf %s " + shell_quote(secret) + " | secret-tool store --label=DubLoom" + attributes;
    else command = "secret-tool " + action + attributes + " 2>/dev/null";
    std::string out;
    if (FILE* pipe = popen(command.c_str(), "r")) {
      char buffer[256];
      while (std::size_t n = fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
      pclose(pipe);
    }
    return out;
  }

  // Runs the console on the given lines; returns the envelopes by id.
  std::map<std::string, Json> run(const std::vector<std::string>& lines, const std::string& options = "--serial") {
    const auto input = home_ / "in.jsonl";
    const auto output = home_ / "out.jsonl";
    std::string text;
    for (const auto& line : lines) text += line + "\n";
    dubloom::testing::write_file(input, text);
    const auto console = dubloom::testing::binary_dir() / "bin" / "dubloom-console";
    const std::string command = shell_quote(console.string()) + " " + options + " < " + shell_quote(input.string()) +
                                " > " + shell_quote(output.string());
    EXPECT_EQ(std::system(command.c_str()), 0);
    std::map<std::string, Json> envelopes;
    std::istringstream lines_out(dubloom::testing::read_file(output));
    for (std::string line; std::getline(lines_out, line);) {
      const Json answer = Json::parse(line);
      envelopes[answer["id"].dump()] = answer["envelope"];
    }
    return envelopes;
  }

  TempDir home_;
  FakeService service_;
  ScopedEnv home_env_, api_env_, auth_env_;
};

}  // namespace dubloom::testing
