// The client diagnostic log: what it hides, where it lives, how it rotates, and that the
// bridge writes every unexpected failure into it while the page sees the generic message.
#include "bridge/client_log.hpp"
#include "bridge/bridge.hpp"

#include "support/testing.hpp"

#include <gtest/gtest.h>

using dubloom::Json;
using dubloom::testing::ScopedEnv;
using dubloom::testing::TempDir;
using dubloom::testing::read_file;
using dubloom::testing::write_file;
namespace fs = std::filesystem;
namespace bridge = dubloom::bridge;

namespace {

// Checks the diagnostic log by writing to it inside a temporary home directory and reading the
// file back. The fixture redirects the environment variables that locate the log, so the tests
// leave the real user's files alone. The tests start with the log's own functions, sanitize_client
// and log_failure, then provoke failures through Bridge::invoke and a background job. Those
// compare two outputs of one failure: the envelope for the page and the entry in the log.
class ClientLogTest : public ::testing::Test {
 protected:
  // Must stay the first member: the initialisers below call home_.path(), and members are built in
  // declaration order.
  TempDir home_;
  ScopedEnv home_env_{"HOME", home_.path().string()};
  ScopedEnv profile_env_{"USERPROFILE", home_.path().string()};  // the home directory on Windows
  ScopedEnv log_env_{"LOCALAPPDATA", std::nullopt};
};

}  // namespace

TEST_F(ClientLogTest, SecretsAddressesAndTheHomeDirectoryAreHidden) {
  const std::string home = home_.path().string();
  const struct {
    std::string text;
    std::string logged;
  } cases[] = {
      {"token tok-123 leaked", "token [已隐藏] leaked"},
      {"Authorization: Bearer abc.def-ghi", "Authorization: Bearer [已隐藏]"},
      {R"({"tmpSecretId":"AKID1","tmpSecretKey":"k2","sessionToken":"s3","bucket":"b"})",
       R"({"tmpSecretId":"[已隐藏]","tmpSecretKey":"[已隐藏]","sessionToken":"[已隐藏]","bucket":"b"})"},
      {"upload to https://bucket.cos.example/x?q-signature=abc failed", "upload to [网络地址] failed"},
      {"form sign=1&x-cos-security-token=zzz&a=2", "form sign=1&x-cos-security-token=[已隐藏]&a=2"},
      {"cannot open " + home + "/DubLoom_Media/a/b.mp4", "cannot open [用户目录]/DubLoom_Media/a/b.mp4"},
      {"plain reason", "plain reason"},
  };
  // Only tok-123 is passed as a known secret, so the other hidden values have to be recognised by
  // their form or key. Neighbouring values such as bucket, sign and a must survive.
  for (const auto& c : cases) EXPECT_EQ(bridge::sanitize_client(c.text, {"tok-123"}), c.logged) << c.text;
}

TEST_F(ClientLogTest, BesideTheMediaLogAndRotatedLikeIt) {
  const auto path = bridge::client_log_path();
  EXPECT_EQ(path, home_.path() / ".local" / "state" / "DubLoom" / "client.log");
  fs::create_directories(path.parent_path());
  // 262145 is 256 * 1024 + 1, one byte over 256 KiB, and the next write is expected to rotate a
  // file of this size.
  write_file(path, std::string(262145, 'x'));
  write_file(path.parent_path() / "client.previous.log", "older");
  bridge::log_failure("dashboard", "ParseError", "bad reply", {});
  // The exact size shows that the old content replaced "older"; appending its 5 bytes would give
  // 262150.
  EXPECT_EQ(fs::file_size(path.parent_path() / "client.previous.log"), 262145u);
  const auto text = read_file(path);
  // The text before the first space differs from run to run, so the comparison starts there.
  // Matching all the rest also proves that none of the x's stayed in the new file.
  EXPECT_EQ(text.substr(text.find(' ')), " dashboard ParseError\nbad reply\n");
  EXPECT_EQ(text.substr(0, 2), "20");
  // An unwritable log changes nothing.
  fs::remove_all(path.parent_path());
  // With a regular file in the folder's place, the log's folder cannot be created nor a file
  // opened below it.
  write_file(path.parent_path(), "a file where the folder belongs");
  EXPECT_NO_THROW(bridge::log_failure("task", "ValueError", "x", {}));
}

TEST_F(ClientLogTest, TheBridgeLogsWhatItAnswersGenerically) {
  bridge::Bridge b(nullptr);
  b.api()->set_token("secret-token-value");
  b._define("open_output", [](bridge::Context&, const Json&) -> Json {
    throw std::runtime_error("the file manager said secret-token-value");
  });
  const Json envelope = b.invoke("open_output", Json::array({"0f8fad5b-d9cb-469f-a165-70867728950e"}));
  EXPECT_EQ(dubloom::dump(envelope), R"({"ok":false,"code":"CLIENT_ERROR","message":"操作未完成，请刷新服务端状态后重试"})");
  // The envelope is ignored here; only the log entry for an unknown name matters.
  b.invoke("no_such_command", Json::array());
  const auto text = read_file(bridge::client_log_path());
  EXPECT_NE(text.find(" open_output RuntimeError\nthe file manager said [已隐藏]\n"), std::string::npos) << text;
  EXPECT_NE(text.find(" no_such_command UnknownCommand\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("secret-token-value"), std::string::npos);
}

// A user's failure that stands for one below it is answered with its own message, and its
// cause goes to the log; one without a cause writes nothing.
TEST_F(ClientLogTest, TheBridgeLogsTheCauseOfAUsersFailure) {
  bridge::Bridge b(nullptr);
  // The id selects the failure: the first carries a cause as third argument, any other has a
  // message only.
  b._define("open_output", [](bridge::Context&, const Json& args) -> Json {
    if (args[0] == Json("0f8fad5b-d9cb-469f-a165-70867728950e"))
      throw dubloom::ClientError("另存为失败", "CLIENT_ERROR", "SystemError: fsync: Input/output error");
    throw dubloom::ClientError("成片尚未就绪");
  });
  const Json caused = b.invoke("open_output", Json::array({"0f8fad5b-d9cb-469f-a165-70867728950e"}));
  EXPECT_EQ(dubloom::dump(caused), R"({"ok":false,"code":"CLIENT_ERROR","message":"另存为失败"})");
  b.invoke("open_output", Json::array({"7c9e6679-7425-40de-944b-e07fc1f90ae7"}));
  const auto text = read_file(bridge::client_log_path());
  EXPECT_NE(text.find(" open_output CLIENT_ERROR\nSystemError: fsync: Input/output error\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("成片尚未就绪"), std::string::npos) << text;

  // The same for a job's failure.
  b.jobs().start("0f8fad5b-d9cb-469f-a165-70867728950e", [](const bridge::Report&) -> std::optional<std::string> {
    throw dubloom::ClientError("安装包缺少本地人声分离组件，请安装新版完整客户端", "MISSING_SEPARATION_RUNTIME",
                               "engine.so lacks dubloom_separation_engine_create");
  });
  // The log may be read only once the job has ended, or its entry could still be missing.
  b.wait_for_jobs();
  EXPECT_NE(read_file(bridge::client_log_path())
                .find("MISSING_SEPARATION_RUNTIME\nengine.so lacks dubloom_separation_engine_create\n"),
            std::string::npos);
}
