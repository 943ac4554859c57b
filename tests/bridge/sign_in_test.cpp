// Sign-in by QR code and SMS code, sign-out, and what each of them resets.
#include "bridge/bridge_fixture.hpp"

using namespace dubloom::testing;
using dubloom::Json;

namespace {

class SignInTest : public BridgeFixture {
 protected:
  // The state of the first user: signed in, a video chosen, a finished job of a task.
  Json first_user() {
    sign_in("token-a", 42);
    window_.opens.push_back(sample_video());
    const Json chosen = ok_data(call("select_video"));
    // A held and released job leaves a record with running set to false, which later shows whether
    // the job state was reset.
    HeldJob job(*bridge_, TASK);
    job.release();
    bridge_->wait_for_jobs();
    return chosen;
  }

  // What the first user's state looks like now.
  void expect_first_user_kept(const Json& chosen) {
    // The token is checked both in memory and in the store, since a sign-in that broke off halfway
    // could change one without the other.
    EXPECT_EQ(bridge_->api()->token(), "token-a");
    EXPECT_EQ(bridge_->session().load(), "token-a");
    // The user's id is part of the path, so this shows whose workspace the bridge would use.
    EXPECT_EQ(bridge_->workspace().directory(Json(TASK), false), workspace(TASK, 42));
    // The default of true makes a missing record fail too: a forgotten job is not mistaken for a
    // finished one.
    EXPECT_EQ(bridge_->jobs().record_json(TASK).value("running", true), false);
    EXPECT_EQ(bridge_->user().protected_paths(), std::vector<std::filesystem::path>{sample_video()});
    (void)chosen;
  }
};

}  // namespace

TEST_F(SignInTest, QrCodeSignInPollsUntilATokenComes) {
  // No pending code: nothing is asked.
  EXPECT_EQ(ok_data(call("poll_login")), Json::parse(R"({"waiting": true})"));
  EXPECT_TRUE(service_.seen().empty());

  // An empty "qrcode" is passed over and the link is taken from "qr_code".
  service_.auth_ok("/ucenter/login/wx/code", Json{{"code", "qr-1"}, {"qrcode", ""}, {"qr_code", "https://qr.example/1"}});
  EXPECT_EQ(ok_data(call("qr_login")), Json::parse(R"({"url": "https://qr.example/1"})"));
  const auto asked = service_.last("POST", "/auth/ucenter/login/wx/code");
  ASSERT_TRUE(asked);
  EXPECT_EQ(Json::parse(asked->body), Json::parse(R"({"src": 2})"));
  EXPECT_EQ(asked->headers.at("X-Platform"), "web");

  service_.auth_ok("/ucenter/login/wx/code/auth", Json::object());
  EXPECT_EQ(ok_data(call("poll_login")), Json::parse(R"({"waiting": true})"));
  // An empty token means the same as no token: the user has not confirmed yet, and the code stays
  // pending.
  service_.auth_ok("/ucenter/login/wx/code/auth", Json{{"token", ""}});
  EXPECT_EQ(ok_data(call("poll_login")), Json::parse(R"({"waiting": true})"));
  EXPECT_FALSE(bridge_->api()->has_token());

  service_.auth_ok("/ucenter/login/wx/code/auth", Json{{"token", "token-qr"}});
  // The profile must be served before the poll, because the poll that receives the token also
  // reads the account and returns it.
  service_.ok("GET /v1/user/profile", profile_of("u-7", "小明"));
  const Json signed_in = ok_data(call("poll_login"));
  EXPECT_EQ(dubloom::dump(signed_in), R"({"waiting":false,"profile":{"user_id":"u-7","nickname":"小明"}})");
  EXPECT_EQ(Json::parse(service_.last("POST", "/auth/ucenter/login/wx/code/auth")->body), Json::parse(R"({"code": "qr-1"})"));
  // The account is read with the token that has just arrived, before the sign-in is reported as
  // done.
  EXPECT_EQ(service_.last("GET", "/v1/user/profile")->headers.at("Authorization"), "Bearer token-qr");
  EXPECT_EQ(bridge_->api()->token(), "token-qr");
  EXPECT_EQ(bridge_->session().load(), "token-qr");
  EXPECT_EQ(bridge_->workspace().directory(Json(TASK), false), workspace(TASK, "u-7"));

  // The pending code is gone: further polls ask nobody.
  const auto before = service_.seen().size();
  EXPECT_EQ(ok_data(call("poll_login")), Json::parse(R"({"waiting": true})"));
  // The answer is the same while a code is pending, so only the unchanged number of requests shows
  // that the service was not asked.
  EXPECT_EQ(service_.seen().size(), before);
}

// The three replies give a plain http link, no link at all, and values that are not text. Each is
// refused, but the code that came with it is kept, as the poll below shows by sending qr-2.
TEST_F(SignInTest, AQrLinkThatIsNotHttpsIsRefusedButItsCodeIsPolled) {
  const struct {
    Json reply;
  } cases[] = {{Json{{"code", "qr-2"}, {"qrcode", "http://qr.example/2"}}},
               {Json{{"code", "qr-2"}}},
               {Json{{"code", "qr-2"}, {"qrcode", nullptr}, {"qr_code", 5}}}};
  for (const auto& c : cases) {
    service_.auth_ok("/ucenter/login/wx/code", c.reply);
    expect_failure(call("qr_login"), "CLIENT_ERROR", "登录二维码暂不可用");
  }
  service_.auth_ok("/ucenter/login/wx/code/auth", Json::object());
  EXPECT_EQ(ok_data(call("poll_login")), Json::parse(R"({"waiting": true})"));
  EXPECT_EQ(Json::parse(service_.last("POST", "/auth/ucenter/login/wx/code/auth")->body), Json::parse(R"({"code": "qr-2"})"));
  // A refused poll keeps the code for the next one.
  service_.reply("POST /auth/ucenter/login/wx/code/auth", {200, R"({"code": 40001, "msg": "二维码已过期"})"});
  // A code other than 0 in the body makes this a refusal despite HTTP status 200, and the
  // service's own text is passed on.
  expect_failure(call("poll_login"), "LOGIN_ERROR", "二维码已过期");
  service_.auth_ok("/ucenter/login/wx/code/auth", Json{{"token", "t"}});
  EXPECT_EQ(ok_data(call("poll_login"))["waiting"], false);
}

TEST_F(SignInTest, SmsCodeIsSentAsThePageGaveIt) {
  service_.auth_ok("/ucenter/login/sms/send/code", Json{{"interval", 60}});
  // The number 17 has to reach the service as a number, not as the text "17".
  EXPECT_EQ(ok_data(call("send_sms", Json::array({"13800000000", "tk", 17}))), Json::parse(R"({"interval": 60})"));
  EXPECT_EQ(service_.last("POST", "/auth/ucenter/login/sms/send/code")->body,
            R"({"phone":"13800000000","captcha":{"ticket":"tk","rand_str":17}})");
  service_.auth_ok("/ucenter/login/sms/send/code", nullptr);
  // Empty values are sent on without a check of their own, and a reply without data becomes an
  // empty object.
  EXPECT_EQ(ok_data(call("send_sms", Json::array({"1", "", ""}))), Json::object());
  sign_in("token-sms");
  EXPECT_EQ(service_.last("POST", "/auth/ucenter/login/sms/code/auth")->body, R"({"phone":"13800000000","code":"123456"})");
}

// Every way a sign-in can fail before the reset leaves the previous user as they were and
// stores nothing.
TEST_F(SignInTest, AFailedSignInLeavesThePreviousUserUntouched) {
  const Json chosen = first_user();
  const std::string login = "POST /auth/ucenter/login/sms/code/auth";
  const struct {
    const char* name;
    FakeService::Canned login;
    // An empty body stands for a good profile of user 42, filled in by the loop below. The cases
    // that fail at the login thus can't owe their failure to the account read.
    FakeService::Canned profile;
    // In that case token and account are both good and only storing the token fails. The previous
    // user has to survive this as well, so nothing may be switched over before the token is
    // stored.
    bool vault_refuses;
    // A failed account read keeps its own code, such as FORBIDDEN, while its message gets a prefix
    // saying that the login itself succeeded.
    const char* code;
    // A std::string because some of the texts contain the fake service's address, which is known
    // only at run time.
    std::string message;
  } cases[] = {
      {"refused", {200, R"({"code": 1, "msg": "验证码错误"})"}, {}, false, "LOGIN_ERROR", "验证码错误"},
      {"refused without text", {403, R"({"code": 0, "msg": ""})"}, {}, false, "LOGIN_ERROR", "登录失败"},
      {"not json", {502, "<html>bad gateway</html>", "text/html"}, {}, false, "INVALID_RESPONSE",
       "接口返回 HTTP 502，响应不是 JSON：" + service_.url() + "/auth/ucenter/login/sms/code/auth。请检查服务地址及部署版本。"},
      {"timed out", {200, R"({"code": 0, "data": {"token": "late"}})", "application/json", 20000}, {}, false,
       "NETWORK_ERROR", "用户中心连接失败，请检查网络后重试"},
      {"no token", {200, R"({"code": 0, "data": {"token": null}})"}, {}, false, "CLIENT_ERROR", "验证码登录失败"},
      {"account refused", {200, R"({"code": 0, "data": {"token": "token-b"}})"},
       {403, R"({"code": "FORBIDDEN", "message": "账户已停用"})"}, false, "FORBIDDEN",
       "用户中心登录成功，但业务账户加载失败：账户已停用"},
      {"account malformed", {200, R"({"code": 0, "data": {"token": "token-b"}})"}, {200, R"([1])"}, false,
       "INVALID_RESPONSE",
       "用户中心登录成功，但业务账户加载失败：接口响应格式不符合约定（HTTP 200）：" + service_.url() + "/v1/user/profile"},
      {"account without user", {200, R"({"code": 0, "data": {"token": "token-b"}})"},
       {200, R"({"code": "OK", "data": {"nickname": "x"}})"}, false, "INVALID_RESPONSE",
       "用户中心登录成功，但业务账户加载失败：账户信息缺少用户标识"},
      {"vault refuses", {200, R"({"code": 0, "data": {"token": "token-b"}})"},
       {200, R"({"code": "OK", "data": {"user_id": 99}})"}, true, "SESSION_STORE_ERROR",
       "无法保存登录状态，请允许访问系统凭证存储后重试"},
  };
  // The cases share one bridge and first_user() ran only once, so damage done by one case would
  // show in the later ones too.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service_.reply(login, c.login);
    service_.reply("GET /v1/user/profile", c.profile.body.empty() ? FakeService::Canned{200, R"({"code":"OK","data":{"user_id":42}})"} : c.profile);
    *vault_fails_ = c.vault_refuses;
    expect_failure(call("sms_login", Json::array({"13800000000", "000000"})), c.code, c.message);
    *vault_fails_ = false;
    // Runs after the vault works again, since it also loads the stored token.
    expect_first_user_kept(chosen);
  }
}

// Status 401 is the exception to the test above: there a 403 on the same account read leaves the
// previous user signed in, while here the old token is dropped along with the new one.
TEST_F(SignInTest, AnExpiredAccountReadSignsThePreviousUserOut) {
  first_user();
  service_.auth_ok("/ucenter/login/sms/code/auth", Json{{"token", "token-b"}});
  service_.reply("GET /v1/user/profile", {401, R"({"code": "UNAUTHORIZED", "message": "登录已过期"})"});
  expect_failure(call("sms_login", Json::array({"1", "2"})), "UNAUTHORIZED", "用户中心登录成功，但业务账户加载失败：登录已过期");
  EXPECT_FALSE(bridge_->api()->has_token());
  // The stored token is cleared too, not just the one in memory.
  EXPECT_EQ(bridge_->session().load(), "");
  // Without a user there is no workspace path to give, so the call throws.
  EXPECT_THROW(bridge_->workspace().directory(Json(TASK), false), dubloom::ClientError);
}

TEST_F(SignInTest, SignInWaitsForTheLocalJob) {
  first_user();
  service_.auth_ok("/ucenter/login/wx/code", Json{{"code", "qr-3"}, {"qrcode", "https://qr.example/3"}});
  ok_data(call("qr_login"));
  service_.auth_ok("/ucenter/login/wx/code/auth", Json{{"token", "token-c"}});
  service_.auth_ok("/ucenter/login/sms/code/auth", Json{{"token", "token-c"}});
  service_.ok("GET /v1/user/profile", profile_of(7));
  {
    // A job of whichever task blocks these commands, because a change of user forgets the job
    // records and moves on to another workspace.
    HeldJob job(*bridge_, OTHER_TASK);
    expect_failure(call("poll_login"), "CLIENT_ERROR", "请等待本地操作结束后重新登录");
    expect_failure(call("sms_login", Json::array({"1", "2"})), "CLIENT_ERROR", "请等待本地操作结束后重新登录");
    // Signing out is blocked by the same job but has a message of its own.
    expect_failure(call("logout"), "CLIENT_ERROR", "请等待本地文件处理完成后退出登录");
    EXPECT_EQ(bridge_->session().load(), "token-a");
    EXPECT_EQ(bridge_->api()->token(), "token-a");
  }
  bridge_->wait_for_jobs();
  // The refused poll kept its code; the same token signs in now.
  EXPECT_EQ(ok_data(call("poll_login"))["profile"]["user_id"], 7);
  // The token is stored only now; during the job the store still held token-a.
  EXPECT_EQ(bridge_->session().load(), "token-c");
}

// Both turns use the same bridge. The second begins with user 43 signed in, and first_user() then
// replaces that user with 42 again.
TEST_F(SignInTest, SignInAndSignOutStartAfresh) {
  for (const char* how : {"sign-in", "sign-out"}) {
    SCOPED_TRACE(how);
    const Json chosen = first_user();
    service_.auth_ok("/ucenter/login/wx/code", Json{{"code", "qr-4"}, {"qrcode", "https://qr.example/4"}});
    // Leaves a QR code pending, so that the poll at the end can show it was dropped.
    ok_data(call("qr_login"));
    if (std::string(how) == "sign-in") {
      // Another user id, so that the workspace path has to change along with the token.
      sign_in("token-b", 43);
      EXPECT_EQ(bridge_->session().load(), "token-b");
      EXPECT_EQ(bridge_->workspace().directory(Json(TASK), false), workspace(TASK, 43));
    } else {
      EXPECT_EQ(dubloom::dump(call("logout")), R"({"ok":true,"data":null})");
      EXPECT_FALSE(bridge_->api()->has_token());
      EXPECT_EQ(bridge_->session().load(), "");
      EXPECT_EQ(ok_data(call("bootstrap"))["authenticated"], false);
    }
    // The chosen video, the job record and the pending QR code are forgotten.
    EXPECT_TRUE(bridge_->user().protected_paths().empty());
    EXPECT_EQ(bridge_->jobs().record_json(TASK), Json::object());
    // A poll with a pending code could answer "waiting" just the same; the request count tells the
    // two apart.
    const auto before = service_.seen().size();
    EXPECT_EQ(ok_data(call("poll_login")), Json::parse(R"({"waiting": true})"));
    EXPECT_EQ(service_.seen().size(), before);
    // The handle was given out for the former user's video, so the next user has to choose a video
    // again. This is tried only after a sign-in, where there is a user who could create a task.
    if (std::string(how) == "sign-in")
      expect_failure(call("create_task", Json::array({chosen["handle"], TASK, "en"})), "CLIENT_ERROR", "请重新选择视频");
  }
}

// The stored token has to be cleared before anything else is reset. When the vault refuses, the
// token in memory, the chosen video and the job record are all still in place.
TEST_F(SignInTest, ASignOutTheVaultRefusesKeepsTheUserSignedIn) {
  const Json chosen = first_user();
  *vault_fails_ = true;
  expect_failure(call("logout"), "SESSION_STORE_ERROR", "无法清除已保存的登录状态，请允许访问系统凭证存储后重试");
  *vault_fails_ = false;
  expect_first_user_kept(chosen);
  // The page is also told that the user is still signed in, in line with the token that was kept.
  EXPECT_EQ(ok_data(call("bootstrap"))["authenticated"], true);
}
