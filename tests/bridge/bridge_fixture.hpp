// A bridge against the loopback business service and user centre, with the real Secret
// Service behind a vault that a test can make refuse, a window whose dialogs the test
// answers, HOME and the log folder in a temporary directory, and tiny generated videos.
#pragma once

#include "bridge/bridge.hpp"
#include "bridge/fake_service.hpp"
#include "bridge/task_ids.hpp"
#include "bridge/test_window.hpp"
#include "common/digest.hpp"
#include "media/media_support.hpp"
#include "support/testing.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <future>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace dubloom::testing {

// Ids of the three children that task_record builds, so a test can name a step without searching
// the record for it.
inline const char* const PREPARE_STEP = "11111111-1111-1111-1111-111111111111";
inline const char* const SPEECH_STEP = "22222222-2222-2222-2222-222222222222";
inline const char* const COMPOSE_STEP = "33333333-3333-3333-3333-333333333333";
inline const char* const GENERIC = "操作未完成，请刷新服务端状态后重试";

// The system's vault, refusing every access while fail is set.
class SwitchableVault : public session::Vault {
 public:
  // The fail flag is shared rather than owned: the test keeps its own pointer and can still flip
  // it after the bridge has taken ownership of the vault. real may be null, in which case check()
  // refuses every access.
  SwitchableVault(std::shared_ptr<std::atomic<bool>> fail, std::unique_ptr<session::Vault> real)
      : fail_(std::move(fail)), real_(std::move(real)) {}
  // Skips check(), so the name can still be read while accesses are refused, and has to handle a
  // null real_ itself.
  std::string name() const override { return real_ ? real_->name() : "none"; }
  std::optional<std::string> read(const std::string& service, const std::string& account) override {
    check();
    return real_->read(service, account);
  }
  void write(const std::string& service, const std::string& account, const std::string& secret) override {
    check();
    real_->write(service, account, secret);
  }
  void remove(const std::string& service, const std::string& account) override {
    check();
    real_->remove(service, account);
  }

 private:
  // Runs before real_ is dereferenced, which is what makes a null vault throw instead of crash.
  // The flag is atomic because the test may flip it while another thread is inside the bridge.
  void check() const {
    if (*fail_ || !real_) throw std::runtime_error("the vault refused");
  }
  std::shared_ptr<std::atomic<bool>> fail_;
  std::unique_ptr<session::Vault> real_;
};

// A job the test holds open until it releases it.
class HeldJob {
 public:
  // The work captures a copy of the shared future and no reference to this object, so it stays
  // valid whatever happens to the HeldJob. start() returns while the work is still blocked.
  HeldJob(bridge::Bridge& bridge, const std::string& task) {
    auto wait = released_.get_future().share();
    const Json accepted = bridge.jobs().start(task, [wait](const bridge::Report&) -> std::optional<std::string> {
      wait.wait();
      return std::nullopt;
    });
    EXPECT_EQ(accepted, Json::parse(R"({"accepted": true})"));
  }
  ~HeldJob() { release(); }
  // done_ makes a second call harmless: set_value throws when repeated, and from the destructor
  // that would end the program. Returning from here does not mean the job has ended; call
  // wait_for_jobs for that.
  void release() {
    if (!done_) released_.set_value();
    done_ = true;
  }

 private:
  std::promise<void> released_;
  bool done_ = false;
};

// Tiny videos made once per test program.
inline const std::filesystem::path& media_dir() {
  // Created on the first call and kept until the program exits, so a video encoded for one test is
  // found again by later ones.
  static TempDir dir;
  return dir.path();
}
// "audio" leaves out the picture input, "video" leaves out the sound input, and other kinds get
// both. The kind is also the file name, so each is encoded once and then reused.
inline std::filesystem::path sample_video(const std::string& kind = "av") {
  const auto path = media_dir() / (kind + ".mp4");
  if (std::filesystem::exists(path)) return path;
  std::vector<std::string> args;
  if (kind != "audio") args.insert(args.end(), {"-f", "lavfi", "-i", "testsrc=size=160x90:rate=10:duration=1"});
  if (kind != "video") args.insert(args.end(), {"-f", "lavfi", "-i", "sine=frequency=440:duration=1"});
  // yuv420p halves the colour planes in both directions, so libx264 needs an even width and height
  // here: 160x90 gives 80x45.
  args.insert(args.end(), {"-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest", path.string()});
  ffmpeg(args);
  return path;
}

inline Json profile_of(const Json& user_id, const std::string& name = "测试用户") {
  Json p;
  p["user_id"] = user_id;
  p["nickname"] = name;
  return p;
}

// The ASSERT leaves just this helper, so the calling test carries on after a failure.
inline void expect_failure(const Json& envelope, const std::string& code, const std::string& message) {
  ASSERT_FALSE(envelope.at("ok").get<bool>()) << envelope.dump();
  EXPECT_EQ(envelope.at("code"), code) << envelope.dump();
  EXPECT_EQ(envelope.at("message"), message) << envelope.dump();
}

// Uses EXPECT because ASSERT needs a void function. A reply without data yields null.
inline Json ok_data(const Json& envelope) {
  EXPECT_TRUE(envelope.at("ok").get<bool>()) << envelope.dump();
  return envelope.value("data", Json());
}

class BridgeFixture : public ::testing::Test {
 protected:
  BridgeFixture()
      : home_env_("HOME", home_.path().string()), log_env_("LOCALAPPDATA", (home_.path() / "logs").string()),
        api_env_("DUBLOOM_API_URL", service_.url()), auth_env_("DUBLOOM_AUTH_URL", service_.url() + "/auth") {}

  void SetUp() override {
    auto transport = api::API::default_transport();
    // Copied before the limits are shortened, because the default transport is shared by the whole
    // process and TearDown must put it back.
    saved_transport_ = transport;
    transport.short_read_seconds = 1;
    transport.business_read_seconds = 2;
    api::API::set_default_transport(transport);
    bridge_ = std::make_unique<bridge::Bridge>(std::make_unique<SwitchableVault>(vault_fails_, session::system_vault()));
    bridge_->_set_window(&window_);
    // User 42 is also the default of sign_in and workspace, so the three agree unless a test
    // passes another id.
    service_.ok("GET /v1/user/profile", profile_of(42));
  }

  // Jobs end first, then the vault is allowed again so that clear() can reach it. A failure in
  // clear() is swallowed, as the shared transport must still be restored.
  void TearDown() override {
    bridge_->wait_for_jobs();
    *vault_fails_ = false;
    try {
      bridge_->session().clear();
    } catch (...) {
    }
    api::API::set_default_transport(saved_transport_);
  }

  Json call(const std::string& command, Json args = Json::array()) { return bridge_->invoke(command, args); }

  // Signs in by SMS code as the given user with the given token.
  void sign_in(const std::string& token = "token-a", const Json& user_id = 42) {
    service_.auth_ok("/ucenter/login/sms/code/auth", Json{{"token", token}});
    service_.ok("GET /v1/user/profile", profile_of(user_id));
    const Json envelope = call("sms_login", Json::array({"13800000000", "123456"}));
    ASSERT_TRUE(envelope["ok"].get<bool>()) << envelope.dump();
  }

  // Works out the expected folder without asking the bridge and creates nothing. The number 42 is
  // hashed as the text 42; a string id is hashed without the quotes that dump() would add. The
  // first 24 hex digits name the user's folder.
  std::filesystem::path workspace(const std::string& task = TASK, const Json& user_id = 42) const {
    const std::string user = user_id.is_string() ? user_id.get<std::string>() : user_id.dump();
    return home_.path() / "DubLoom_Media" / sha256_hex(user).substr(0, 24) / task;
  }

  // A task of three steps: audio preparation and composition on the client, speech in the cloud.
  static Json task_record(int composition_status = 0, const Json& run = nullptr, const std::string& title = "a.b.mp4") {
    Json task = Json::parse(R"({"task_id": "", "title": "", "target_language": "en", "children": []})");
    task["task_id"] = TASK;
    task["title"] = title;
    task["children"].push_back({{"child_id", PREPARE_STEP}, {"endpoint", "audio-prepare"}, {"executor", "client"},
                                {"task_status", 2}, {"result", nullptr}});
    task["children"].push_back({{"child_id", SPEECH_STEP}, {"endpoint", "speech"}, {"executor", "cloud"},
                                {"task_status", 0}, {"result", nullptr}});
    Json compose = {{"child_id", COMPOSE_STEP}, {"endpoint", "composition"}, {"executor", "client"},
                    {"task_status", composition_status}, {"result", nullptr}};
    // A null run leaves the result null; otherwise the run id is wrapped in an object under
    // client_run_id.
    if (!run.is_null()) compose["result"] = {{"client_run_id", run}};
    task["children"].push_back(compose);
    return task;
  }

  std::string client_log() const {
    const auto path = home_.path() / "logs" / "DubLoom" / "client.log";
    return std::filesystem::exists(path) ? read_file(path) : std::string();
  }

  // Declaration order matters: the environment settings are built from home_ and service_, and
  // bridge_ comes after window_ so that it is destroyed before the window it points to.
  TempDir home_;
  FakeService service_;
  ScopedEnv home_env_, log_env_, api_env_, auth_env_;
  std::shared_ptr<std::atomic<bool>> vault_fails_ = std::make_shared<std::atomic<bool>>(false);
  TestWindow window_;
  std::unique_ptr<bridge::Bridge> bridge_;
  api::Transport saved_transport_;
};

}  // namespace dubloom::testing
