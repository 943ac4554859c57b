// The local cloud stand-in, through the client's own request layer: each service's happy
// paths and refusals, the cloud steps producing plans the client's verification accepts, a
// restart keeping the state, the admin requests and a fault of each kind.
#include "support/local_cloud.hpp"

#include "api/api.hpp"
#include "api/http.hpp"
#include "common/digest.hpp"
#include "common/identifier.hpp"
#include "common/wav.hpp"
#include "timing/verification.hpp"
#include "upload/cos.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <thread>

using dubloom::ClientError;
using dubloom::Json;
using dubloom::api::API;
using dubloom::testing::LocalCloud;
using dubloom::testing::TempDir;

namespace {

// The account used when signed_in() is given no number. The tests that set points or the unlimited
// flag through the admin interface name this same number, so that the change lands on the account
// whose API they then use.
const char* const PHONE = "13800000000";

// The stand-in on a fresh data directory, QR codes and orders settled only by admin requests,
// and the client's environment pointed at it.
class CloudTest : public ::testing::Test {
 protected:
  void SetUp() override { start(); }
  // The stand-in ends cleanly, and a sanitizer build of it reports nothing.
  void TearDown() override {
    // The environment overrides go before the process they point to is stopped, in the same order
    // as in restart().
    env_.clear();
    EXPECT_EQ(cloud_->stop(), 0);
    // The log is searched after stop(), so that a report written while the process shuts down is
    // found too. The whole log is printed on a match, because the marker alone does not say where
    // the error arose.
    for (const char* report : {"ERROR: AddressSanitizer", "runtime error:", "WARNING: ThreadSanitizer"}) {
      EXPECT_EQ(cloud_->log().find(report), std::string::npos) << cloud_->log();
    }
  }

  void start(std::vector<std::string> options = {"--qr-delay", "-1", "--payment-delay", "-1"}) {
    cloud_ = std::make_unique<LocalCloud>(dir_.path() / "cloud", options);
    env_ = cloud_->client_environment();
  }
  void restart() {
    env_.clear();
    EXPECT_EQ(cloud_->stop(), 0);
    start();
  }

  API signed_in(const std::string& phone = PHONE) { return API(cloud_->token(phone)); }

  // The failure of a request, or a test failure when it succeeds.
  static ClientError refusal(const std::function<void()>& request) {
    // Just ClientError counts as a refusal. An exception of an unrelated type passes through and
    // fails the test, so a broken connection in the raw layer is not mistaken for an answer of the
    // service.
    try {
      request();
    } catch (const ClientError& error) {
      return error;
    }
    // ADD_FAILURE does not end the test, so a value must still be returned. The empty code and
    // message then fail the caller's comparison as well.
    ADD_FAILURE() << "the request succeeded";
    return ClientError("", "");
  }

  std::filesystem::path object_file(const Json& grant) const {
    return dir_.path() / "cloud" / "objects" / grant["bucket"].get<std::string>() / grant["key"].get<std::string>();
  }

  // An upload as the client makes it, with the object written into the store directly.
  Json upload(API& api, const std::string& task, const std::string& step, const std::string& artifact,
              const std::string& run, const Json& media_info, const std::string& bytes = "media bytes") {
    // Two different identifiers travel under the name upload_id. The request for credentials
    // carries the run's id, and the completion carries the id that the grant returned. A run id
    // that is not the step's current one is refused with RUN_MISMATCH.
    Json ask = {{"artifact", artifact}, {"upload_id", run}};
    Json grant = api.child_call(task, step, "upload-credentials", &ask);
    auto file = object_file(grant);
    // The key may contain directories that do not exist yet for a first upload.
    std::filesystem::create_directories(file.parent_path());
    dubloom::testing::write_file(file, bytes);
    // The stored bytes are plain text by default, so whatever the service knows of duration,
    // tracks or speech comes from media_info and not from the object.
    Json done = {{"artifact", artifact}, {"upload_id", grant["upload_id"]}, {"media_info", media_info}};
    return api.child_call(task, step, "upload-complete", &done);
  }

  // Returns a copy, a snapshot of the step when the task was read. Its child_id stays good for
  // addressing the step later, but task_status and result need a new read of the task.
  static Json step_of(const Json& task, const std::string& endpoint) {
    for (const auto& step : task["children"]) {
      if (step["endpoint"] == endpoint) return step;
    }
    throw std::runtime_error("no step " + endpoint);
  }

  // Reads the task until the step is no longer in progress (at most 60 s).
  Json settled(API& api, const std::string& task, const std::string& endpoint) {
    for (int i = 0; i < 600; ++i) {
      Json step = step_of(api.task(task), endpoint);
      // The status values seen in these tests are 0 for not started, 1 for in progress, 2 for done
      // and 3 for failed. A step that was not started also leaves the loop at once, with 0, so
      // start it before waiting for it.
      if (step["task_status"] != 1) return step;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ADD_FAILURE() << endpoint << " did not settle; log:\n" << cloud_->log();
    // A null record has no task_status, so the caller's check for 2 or 3 fails too.
    return Json();
  }

  // A task with both local steps done by uploads of the test: a 10 s source whose vocals
  // carry three stretches of speech, and the subtitle manifest given.
  std::string prepared_task(API& api, const Json& manifest, const Json& language = "en") {
    // The client chooses the task's id and sends it with the creation; the service does not hand
    // one out.
    std::string task = dubloom::fresh_identifier();
    Json body = {{"title", "demo.mp4"}, {"target_language", language}};
    api.call("POST", "/v1/tasks", task, "", &body);
    Json prepare = api.start(task, step_of(api.task(task), "audio-prepare"));
    // Both values come from the record that start() returns. The run id does not exist before the
    // start, and every upload of this step has to name it.
    std::string step = prepare["child_id"], run = prepare["result"]["client_run_id"];
    Json samples = Json::array();
    // The artifact name also forms the name of the result field: for i = 1, language_sample_1 is
    // uploaded and its key is read from language_sample_1_key. The keys are collected because the
    // notice below refers to the samples by key.
    for (int i = 0; i < 3; ++i) {
      Json done = upload(api, task, step, "language_sample_" + std::to_string(i), run, {{"duration", 4.0}});
      samples.push_back(done["result"]["language_sample_" + std::to_string(i) + "_key"]);
    }
    Json notice = {{"upload_id", run}, {"samples", samples}};
    api.child_call(task, step, "language-samples", &notice);
    upload(api, task, step, "silent_video", run, {{"duration", 10.0}, {"has_video", true}, {"has_audio", false}});
    upload(api, task, step, "source_audio", run, {{"duration", 10.0}, {"has_video", false}, {"has_audio", true}});
    // The caller's manifest is copied because the run id has to be added to it, and NO_SUBTITLES
    // is a shared constant.
    Json materials = manifest;
    materials["upload_id"] = run;
    Json confirmed = api.child_call(task, step, "material-manifest", &materials);
    // The manifest is the last piece of audio-prepare. It is sent after the silent video and the
    // source audio, and its answer already shows the step as done, so audio-separation can start
    // without waiting.
    EXPECT_EQ(confirmed["task_status"], 2);

    Json separation = api.start(task, step_of(api.task(task), "audio-separation"));
    std::string sep = separation["child_id"], sep_run = separation["result"]["client_run_id"];
    // Three separate stretches within the 10 s source. Without subtitles they are what recognition
    // has to work from, and the tests expect three units from them.
    Json activity = Json::parse("[[0.5, 2.6], [3.4, 6.0], [7.0, 9.6]]");
    upload(api, task, sep, "vocals", sep_run, {{"duration", 10.0}, {"has_audio", true}, {"speech_activity", activity}});
    // The step needs both vocals and background, so the status is checked on the answer to the
    // second upload.
    Json done = upload(api, task, sep, "background", sep_run, {{"duration", 10.0}, {"has_audio", true}});
    EXPECT_EQ(done["task_status"], 2);
    return task;
  }

  // Starts the cloud steps in order and waits for each; returns the last step record.
  Json run_cloud_steps(API& api, const std::string& task) {
    // The order is that of the workflow: a step started too early is refused with STEP_ORDER.
    Json step;
    for (const char* endpoint : {"recognition", "translation", "speech", "subtitle-alignment"}) {
      api.start(task, step_of(api.task(task), endpoint));
      step = settled(api, task, endpoint);
      EXPECT_EQ(step["task_status"], 2) << endpoint << ": " << step["error"];
      // Without the break, the next start would throw a refusal for a step whose predecessor has
      // failed, and that would hide the first cause. The caller gets the failed record instead and
      // should check its status.
      if (step["task_status"] != 2) break;
    }
    return step;
  }

  TempDir dir_;
  std::unique_ptr<LocalCloud> cloud_;
  std::vector<std::unique_ptr<dubloom::testing::ScopedEnv>> env_;
};

// With no subtitle segments, recognition takes its units from the speech activity sent with the
// vocals.
const Json NO_SUBTITLES = {{"subtitle_mode", "none"}, {"segments", Json::array()}, {"subtitle_language", "unknown"}};

// ---- user centre ---------------------------------------------------------------------------

TEST_F(CloudTest, QrCodeSignsInOnceScanned) {
  API anonymous;
  Json qr = anonymous.auth("/ucenter/login/wx/code", {{"src", 2}});
  ASSERT_TRUE(qr["code"].is_string());
  EXPECT_EQ(qr["qrcode"].get<std::string>().rfind("https://", 0), 0u);
  // Asking about a code that nobody has scanned yet is a normal answer without a token, not an
  // error, so a client can go on polling.
  Json waiting = anonymous.auth("/ucenter/login/wx/code/auth", {{"code", qr["code"]}});
  EXPECT_FALSE(waiting.contains("token"));

  // The fixture's --qr-delay of -1 keeps the code unscanned until this request, so the check above
  // cannot be overtaken by a timer.
  cloud_->admin("POST", "/admin/qr/scan", {{"code", qr["code"]}});
  Json signed_in = anonymous.auth("/ucenter/login/wx/code/auth", {{"code", qr["code"]}});
  ASSERT_TRUE(signed_in["token"].is_string());
  Json profile = API(signed_in["token"].get<std::string>()).call("GET", "/v1/user/profile");
  EXPECT_TRUE(profile["user_id"].is_number_integer());
  EXPECT_EQ(profile["points"], 1000);
  EXPECT_EQ(profile["is_unlimited"], false);

  // A used code and an unknown one are refused in the user centre's shape.
  for (const Json& code : {qr["code"], Json("0123456789abcdef0123456789abcdef")}) {
    ClientError error = refusal([&] { anonymous.auth("/ucenter/login/wx/code/auth", {{"code", code}}); });
    EXPECT_EQ(error.code(), "LOGIN_ERROR");
  }
  EXPECT_EQ(refusal([&] { anonymous.auth("/ucenter/login/wx/code", {{"src", 1}}); }).code(), "LOGIN_ERROR");
}

// Opening the QR code's link stands for the phone's scan.
TEST_F(CloudTest, OpeningTheQrLinkScansIt) {
  API anonymous;
  Json qr = anonymous.auth("/ucenter/login/wx/code", {{"src", 2}});
  dubloom::api::HttpRequest open;
  open.url = qr["qrcode"];
  open.ca_file = cloud_->ca_file();
  EXPECT_EQ(dubloom::api::perform(open).status, 200);
  EXPECT_TRUE(anonymous.auth("/ucenter/login/wx/code/auth", {{"code", qr["code"]}})["token"].is_string());
}

TEST_F(CloudTest, QrCodeCountsAsScannedAfterTheDelay) {
  env_.clear();
  cloud_->stop();
  start({"--qr-delay", "2"});  // the configured delay instead of the admin request
  API anonymous;
  Json qr = anonymous.auth("/ucenter/login/wx/code", {{"src", 2}});
  EXPECT_FALSE(anonymous.auth("/ucenter/login/wx/code/auth", {{"code", qr["code"]}}).contains("token"));
  // The wait begins after the code was issued, so at least 2.1 s have passed against a delay of 2
  // s. The check before it relies on being made within those 2 s.
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  EXPECT_TRUE(anonymous.auth("/ucenter/login/wx/code/auth", {{"code", qr["code"]}})["token"].is_string());
}

TEST_F(CloudTest, SmsCodeFromTheAdminInterfaceSignsIn) {
  API anonymous;
  const Json captcha = {{"ticket", "t"}, {"rand_str", "r"}};
  EXPECT_EQ(refusal([&] { anonymous.auth("/ucenter/login/sms/send/code", {{"phone", "13912345678"}}); }).message(),
            "请先完成人机验证");
  EXPECT_EQ(refusal([&] {
              anonymous.auth("/ucenter/login/sms/send/code", {{"phone", "12345"}, {"captcha", captcha}});
            }).message(),
            "手机号格式不正确");
  anonymous.auth("/ucenter/login/sms/send/code", {{"phone", "13912345678"}, {"captcha", captcha}});
  std::string code = cloud_->admin("GET", "/admin/sms?phone=13912345678")["code"];
  EXPECT_NE(cloud_->log().find(code), std::string::npos);  // written to the stand-in's log

  // The true code could happen to be 000000, and the wrong one has to differ from it; in that case
  // 000001 is sent. The wrong attempt must not use up the code, since the right one still signs in
  // afterwards.
  std::string wrong = code == "000000" ? "000001" : "000000";
  EXPECT_EQ(refusal([&] {
              anonymous.auth("/ucenter/login/sms/code/auth", {{"phone", "13912345678"}, {"code", wrong}});
            }).message(),
            "验证码错误或已过期");
  Json signed_in = anonymous.auth("/ucenter/login/sms/code/auth", {{"phone", "13912345678"}, {"code", code}});
  Json profile = API(signed_in["token"].get<std::string>()).call("GET", "/v1/user/profile");
  // The first three and last four digits remain and the middle four are masked.
  EXPECT_EQ(profile["phone"], "139****5678");
  // A code is used once.
  EXPECT_EQ(refusal([&] {
              anonymous.auth("/ucenter/login/sms/code/auth", {{"phone", "13912345678"}, {"code", code}});
            }).code(),
            "LOGIN_ERROR");
}

// ---- business service ----------------------------------------------------------------------

TEST_F(CloudTest, AccountListsAndCatalogues) {
  API api = signed_in();
  Json tasks = api.call("GET", "/v1/tasks?page=1");
  EXPECT_EQ(tasks["items"], Json::array());
  Json workflow = api.call("GET", "/v1/task-steps");
  EXPECT_EQ(workflow["points_per_minute"], 10);
  EXPECT_FALSE(api.call("GET", "/v1/languages")["items"].empty());
  Json goods = api.call("GET", "/v1/goods")["goods"];
  ASSERT_FALSE(goods.empty());
  for (const char* field : {"goods_id", "points", "is_unlimited"}) EXPECT_TRUE(goods[0].contains(field)) << field;

  // Eleven tasks: the newest ten on the first page, the oldest alone on the second.
  std::vector<std::string> ids;
  // Eleven is one more than a page holds, the smallest number that shows both the page limit and a
  // second page. The ids are random and the tasks are created in quick succession, so the order
  // expected below has to come from the order of creation.
  for (int i = 0; i < 11; ++i) {
    ids.push_back(dubloom::fresh_identifier());
    Json body = {{"title", "v" + std::to_string(i) + ".mp4"}, {"target_language", "ja"}};
    Json created = api.call("POST", "/v1/tasks", ids.back(), "", &body);
    EXPECT_EQ(created["task_id"], ids.back());
  }
  Json first = api.call("GET", "/v1/tasks?page=1");
  EXPECT_EQ(first["total"], 11);
  EXPECT_EQ(first["items"].size(), 10u);
  EXPECT_EQ(first["items"][0]["task_id"], ids.back());
  Json second = api.call("GET", "/v1/tasks?page=2");
  ASSERT_EQ(second["items"].size(), 1u);
  EXPECT_EQ(second["items"][0]["task_id"], ids.front());
}

TEST_F(CloudTest, RefusalsCarryTheServiceCodes) {
  // Two accounts are needed: a task that exists but belongs to someone else must give the same
  // code as one that does not exist.
  API api = signed_in();
  API other = signed_in("13700000000");
  std::string task = dubloom::fresh_identifier();
  Json body = {{"title", "a.mp4"}, {"target_language", "en"}};
  Json created = api.call("POST", "/v1/tasks", task, "", &body);
  Json prepare = step_of(created, "audio-prepare");
  Json speech = step_of(created, "speech");
  Json no_language = {{"title", "b.mp4"}, {"target_language", "xx"}};
  Json bad_samples = {{"samples", Json::array()}};

  struct Case {
    const char* what;
    std::function<void()> request;
    const char* code;
  };
  // The lambdas run in the loop below, not here, and hold references to the local variables above.
  // None of them may start audio-prepare successfully, because two cases expect STEP_NOT_RUNNING.
  // The malformed notice is one of these: its empty sample list gets the answer about the step's
  // state, not one about its content.
  const std::vector<Case> cases = {
      {"wrong token", [&] { API("not-a-token").call("GET", "/v1/user/profile"); }, "UNAUTHORIZED"},
      {"payment without token", [&] { API("not-a-token").payment("goods/list"); }, "PAYMENT_ERROR"},
      {"task of another account", [&] { other.task(task); }, "TASK_NOT_FOUND"},
      {"unknown task", [&] { api.task(dubloom::fresh_identifier()); }, "TASK_NOT_FOUND"},
      {"task id not a UUID", [&] { api.call("GET", "/v1/tasks/not-an-id"); }, "INVALID_ID"},
      {"same id twice", [&] { api.call("POST", "/v1/tasks", task, "", &body); }, "TASK_EXISTS"},
      {"unknown language", [&] { api.call("POST", "/v1/tasks", dubloom::fresh_identifier(), "", &no_language); },
       "UNSUPPORTED_LANGUAGE"},
      {"step out of order", [&] { api.start(task, speech); }, "STEP_ORDER"},
      {"credentials before the start",
       [&] {
         Json ask = {{"artifact", "silent_video"}};
         api.child_call(task, prepare["child_id"], "upload-credentials", &ask);
       },
       "STEP_NOT_RUNNING"},
      {"page out of range", [&] { api.call("GET", "/v1/tasks?page=0"); }, "BAD_REQUEST"},
      {"unknown path", [&] { api.call("GET", "/v1/nothing"); }, "NOT_FOUND"},
      {"malformed notice", [&] { api.child_call(task, prepare["child_id"], "language-samples", &bad_samples); },
       "STEP_NOT_RUNNING"},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal(c.request).code(), c.code) << c.what;

  // Once started: a key it did not grant, a foreign artifact, a second start, a wrong run.
  Json started = api.start(task, prepare);
  std::string run = started["result"]["client_run_id"];
  EXPECT_TRUE(dubloom::identifier(run) == run);
  // The vocals belong to audio-separation, so audio-prepare gives no credentials for them even
  // with the right run id.
  Json vocals = {{"artifact", "vocals"}, {"upload_id", run}};
  EXPECT_EQ(refusal([&] { api.child_call(task, prepare["child_id"], "upload-credentials", &vocals); }).code(),
            "ARTIFACT_NOT_ALLOWED");
  Json stale = {{"artifact", "silent_video"}, {"upload_id", dubloom::fresh_identifier()}};
  EXPECT_EQ(refusal([&] { api.child_call(task, prepare["child_id"], "upload-credentials", &stale); }).code(),
            "RUN_MISMATCH");
  // The record read before the start still addresses the step, so this is a true second start and
  // not a request that fails for stale data.
  EXPECT_EQ(refusal([&] { api.start(task, prepare); }).code(), "STEP_RUNNING");
  Json unknown_upload = {{"artifact", "silent_video"}, {"upload_id", dubloom::fresh_identifier()}, {"media_info", {}}};
  EXPECT_EQ(refusal([&] { api.child_call(task, prepare["child_id"], "upload-complete", &unknown_upload); }).code(),
            "RUN_MISMATCH");
  Json ask = {{"artifact", "silent_video"}, {"upload_id", run}};
  Json grant = api.child_call(task, prepare["child_id"], "upload-credentials", &ask);
  for (const char* field : {"region", "bucket", "key", "upload_id"}) EXPECT_TRUE(grant[field].is_string()) << field;
  for (const char* field : {"TmpSecretId", "TmpSecretKey", "Token"}) {
    EXPECT_FALSE(grant["credentials"][field].get<std::string>().empty()) << field;
  }
  // Everything in this completion is valid, but no object was written under the granted key, so
  // the service must have looked in the store instead of believing the client.
  Json unstored = {{"artifact", "silent_video"}, {"upload_id", grant["upload_id"]}, {"media_info", {{"duration", 1}}}};
  EXPECT_EQ(refusal([&] { api.child_call(task, prepare["child_id"], "upload-complete", &unstored); }).code(),
            "OBJECT_MISSING");
  // The client reports its run failed; the step can start again with a fresh run.
  Json failed_notice = {{"upload_id", run}};
  EXPECT_EQ(api.child_call(task, prepare["child_id"], "client-failed", &failed_notice)["task_status"], 3);
  // The new run id cuts off the failed run: a late request that still carries the old one no
  // longer matches.
  Json again = api.start(task, step_of(api.task(task), "audio-prepare"));
  EXPECT_NE(again["result"]["client_run_id"], run);

  // A deleted task's steps are refused.
  EXPECT_EQ(api.call("DELETE", "/v1/tasks/" + task, task)["deleted"], true);
  EXPECT_EQ(refusal([&] { api.child_call(task, prepare["child_id"], "artifacts", nullptr, "GET"); }).code(),
            "TASK_DELETED");
  // Deletion only marks the task. It can still be read by its id, with deleted set, but it no
  // longer counts in the list.
  EXPECT_EQ(api.task(task)["deleted"], true);
  EXPECT_EQ(api.call("GET", "/v1/tasks?page=1")["total"], 0);
}

TEST_F(CloudTest, MalformedRequestsAreRefusedAndTheServiceGoesOn) {
  API api = signed_in();
  std::string token = cloud_->token();
  struct Raw {
    const char* method;
    const char* path;
    const char* body;
  };
  // These bodies go out as raw bytes because API takes a Json value and could not send broken
  // text. They cover text that is not JSON, a wrong top-level type, fields of the wrong type, and
  // a page number too large for a 64-bit integer.
  const std::vector<Raw> raws = {
      {"POST", "/v1/tasks", "{not json"},
      {"POST", "/v1/tasks", "[1, 2]"},
      {"POST", "/v1/tasks", R"({"title": 5})"},
      {"PUT", "/v1/tasks/6a1c6d2e-5d0e-4c55-9a36-02a6a64b6a37/target-language", R"({"target_language": null})"},
      {"POST", "/ucenter/login/wx/code/auth", R"({"code": 17})"},
      {"POST", "/ucenter/login/sms/code/auth", "\x01\x02\x03"},
      {"POST", "/payment/order/info", R"({"sn": ["x"]})"},
      {"GET", "/v1/tasks?page=99999999999999999999", ""},
      {"POST", "/admin/faults", R"({"kind": "profile", "action": "explode"})"},
  };
  for (const auto& raw : raws) {
    dubloom::api::HttpRequest request;
    request.method = raw.method;
    request.url = cloud_->api_url() + raw.path;
    request.ca_file = cloud_->ca_file();
    // A valid token and the usual headers are sent along, so that the ordinary client requests
    // here are not turned away merely for a missing sign-in.
    request.headers = {{"Authorization", "Bearer " + token}, {"System", "dub_loom"},
                       {"X-Task-Id", dubloom::fresh_identifier()}, {"Content-Type", "application/json"}};
    // An entry with an empty body is sent without any body, as the GET request needs.
    request.has_body = std::string(raw.body).size() > 0;
    request.body = raw.body;
    auto reply = dubloom::api::perform(request);
    EXPECT_GE(reply.status, 400) << raw.path << " " << raw.body;
    // Even a refusal has to be a JSON object, since that is the form in which the client reads a
    // code and a message.
    EXPECT_TRUE(dubloom::parse(reply.body).is_object()) << reply.body;
  }
  // A well-formed request afterwards shows that the process has survived all of the above.
  EXPECT_TRUE(api.call("GET", "/v1/user/profile").is_object());
}

// The grant's temporary keys write its one object and nothing else, until the stand-in stops.
TEST_F(CloudTest, ObjectStoreTakesOnlyWhatWasGranted) {
  API api = signed_in();
  std::string task = dubloom::fresh_identifier();
  Json body = {{"title", "a.mp4"}, {"target_language", "en"}};
  Json step = api.start(task, step_of(api.call("POST", "/v1/tasks", task, "", &body), "audio-prepare"));
  Json ask = {{"artifact", "source_audio"}, {"upload_id", step["result"]["client_run_id"]}};
  Json grant = api.child_call(task, step["child_id"], "upload-credentials", &ask);
  const Json& keys = grant["credentials"];
  // Unlike upload(), this test goes through the signed object store client, because the signature
  // and the key's scope are what it checks.
  dubloom::upload::CosCredentials credentials{keys["TmpSecretId"], keys["TmpSecretKey"], keys["Token"]};
  dubloom::upload::CosClient cos(grant["region"], credentials);
  const std::string bucket = grant["bucket"], key = grant["key"];

  // The 200 stands for a put that did not throw; it is not read from a reply. Failures other than
  // an error answer of the store pass through and fail the test.
  auto status_of = [](const std::function<void()>& put) -> long {
    try {
      put();
    } catch (const dubloom::upload::CosServiceError& error) {
      return error.status();
    }
    return 200;
  };
  EXPECT_EQ(status_of([&] { cos.put_object(bucket, key + ".other", "x"); }), 403);
  // The id and token are genuine and the secret alone is wrong, so the 403 must come from checking
  // the signature and not from an unknown key.
  dubloom::upload::CosClient forged(grant["region"], {credentials.secret_id, "wrong-secret", credentials.token});
  EXPECT_EQ(status_of([&] { forged.put_object(bucket, key, "x"); }), 403);
  EXPECT_EQ(status_of([&] { cos.put_object(bucket, key, "the track"); }), 200);
  Json done = {{"artifact", "source_audio"}, {"upload_id", grant["upload_id"]}, {"media_info", {{"duration", 3.0}}}};
  EXPECT_EQ(api.child_call(task, step["child_id"], "upload-complete", &done)["result"]["audio_key"], key);
  Json files = api.artifacts(task, step["child_id"])["files"];
  ASSERT_EQ(files.size(), 1u);
  // The client sent no hash with its completion, so this one was computed from the stored bytes.
  // It also shows that the two refused attempts left nothing in the object.
  EXPECT_EQ(files[0]["sha256"], dubloom::sha256_hex("the track"));

  // Temporary keys live in memory only: after a restart they no longer write.
  restart();
  // The same client with the same keys succeeded before the restart, so the restart is the one
  // thing that can have changed the answer.
  EXPECT_EQ(status_of([&] { cos.put_object(bucket, key, "again"); }), 403);
}

// ---- the cloud steps -----------------------------------------------------------------------

struct PlanCase {
  int version;
  bool subtitles;
};

class CloudStepsTest : public CloudTest, public ::testing::WithParamInterface<PlanCase> {};

// The dubbed clips and the timing manifest pass the client's own verification.
TEST_P(CloudStepsTest, ProducePlansTheClientVerifies) {
  const PlanCase c = GetParam();
  API api = signed_in();
  Json manifest = NO_SUBTITLES;
  if (c.subtitles) {
    // The times equal the three stretches of speech activity in prepared_task(), so both variants
    // lead to three units and the later checks can be shared.
    manifest = {{"subtitle_mode", "mono"},
                {"segments", Json::parse(R"([{"id": 0, "start": 0.5, "end": 2.6, "text": "你好"},
                                             {"id": 1, "start": 3.4, "end": 6.0, "text": "今天天气很好"},
                                             {"id": 2, "start": 7.0, "end": 9.6, "text": "我们走吧"}])")},
                {"subtitle_language", "chi"}};
  }
  std::string task = prepared_task(api, manifest);
  // The version has to be set before the steps run, because the alignment result checked below
  // must carry it.
  cloud_->admin("POST", "/admin/tasks/timing", {{"task_id", task}, {"timing_version", c.version}});
  Json alignment = run_cloud_steps(api, task);
  ASSERT_EQ(alignment["task_status"], 2);
  Json result = alignment["result"];
  EXPECT_EQ(result["timing_version"], c.version);

  Json recognition = step_of(api.task(task), "recognition")["result"]["units"];
  ASSERT_EQ(recognition.size(), 3u);
  if (c.subtitles) {
    // This text exists only in the subtitle manifest, so finding it proves that recognition used
    // the subtitles and not the speech activity.
    EXPECT_EQ(recognition[1]["source_text"], "今天天气很好");
  }

  // Download every clip through its signed link and measure it, as composition does.
  Json speech = step_of(api.task(task), "speech");
  Json artifacts = api.artifacts(task, speech["child_id"]);
  Json units = Json::array();
  int index = 0;
  for (const auto& segment : artifacts["result"]["segments"]) {
    EXPECT_NE(segment["translated_text"].get<std::string>().find("示例译文"), std::string::npos);
    // The segments name their clip by key, and the links and hashes stand in a separate list, so
    // the two are joined here. The pointer refers into artifacts, which must not be changed while
    // it is in use.
    const Json* file = nullptr;
    for (const auto& entry : artifacts["files"]) {
      if (entry["key"] == segment["audio_key"]) file = &entry;
    }
    ASSERT_NE(file, nullptr);
    dubloom::api::HttpRequest get;
    get.url = (*file)["url"];
    get.ca_file = cloud_->ca_file();
    auto reply = dubloom::api::perform(get);
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(dubloom::sha256_hex(reply.body), (*file)["sha256"]);
    auto clip = dir_ / ("speech-" + std::to_string(index++) + ".wav");
    dubloom::testing::write_file(clip, reply.body);
    Json unit = segment;
    unit["path"] = clip.string();
    // The duration is measured from the downloaded file and not taken from the service, so a plan
    // that does not fit the real clips would be noticed by the verification.
    unit["actual_duration"] = dubloom::wav::Reader(clip).duration();
    units.push_back(unit);
  }
  ASSERT_EQ(units.size(), 3u);
  // The 10.0 is the source's length and must equal the duration that prepared_task() reports for
  // its uploads.
  Json verified = dubloom::timing::verified_plan(units, 10.0, result);
  EXPECT_EQ(verified["segments"].size(), 3u);

  // Points: one started minute at 10 points per minute.
  EXPECT_EQ(api.call("GET", "/v1/user/profile")["points"], 990);
}

INSTANTIATE_TEST_SUITE_P(Versions, CloudStepsTest,
                         ::testing::Values(PlanCase{4, false}, PlanCase{6, false}, PlanCase{7, false},
                                           PlanCase{7, true}),
                         [](const auto& info) {
                           // GoogleTest needs a unique name for each parameter. The version alone
                           // would give V7 twice, so the source of the units is added:
                           // V7SpeechActivity and V7Subtitles.
                           return "V" + std::to_string(info.param.version) +
                                  (info.param.subtitles ? "Subtitles" : "SpeechActivity");
                         });

TEST_F(CloudTest, CloudStepsNeedPointsAndAnOrderedStart) {
  API api = signed_in();
  // Five points are less than the 10 that one started minute costs, so the 10 s source is already
  // too expensive.
  cloud_->admin("POST", "/admin/accounts", {{"phone", PHONE}, {"points", 5}});
  std::string task = prepared_task(api, NO_SUBTITLES);
  Json recognition = step_of(api.task(task), "recognition");
  EXPECT_EQ(refusal([&] { api.start(task, recognition); }).code(), "INSUFFICIENT_POINTS");
  // A refused start must leave the step untouched, so that it can be started again once the
  // account can pay.
  EXPECT_EQ(step_of(api.task(task), "recognition")["task_status"], 0);
  cloud_->admin("POST", "/admin/accounts", {{"phone", PHONE}, {"is_unlimited", true}});
  api.start(task, recognition);
  EXPECT_EQ(settled(api, task, "recognition")["task_status"], 2);
  EXPECT_EQ(api.call("GET", "/v1/user/profile")["points"], 5);  // unlimited accounts pay nothing
}

// Taking the points and marking the task charged are one write: a stand-in killed between
// them has charged nothing, and the next start charges once.
TEST_F(CloudTest, AStandInKilledWhileChargingChargesOnce) {
  std::string token = cloud_->token();
  API api(token);
  std::string task = prepared_task(api, NO_SUBTITLES);
  long long before = api.call("GET", "/v1/user/profile")["points"];
  // The fault is armed here and goes off in the next start, since recognition is the step at which
  // the task is charged.
  cloud_->admin("POST", "/admin/faults", {{"kind", "charge"}, {"action", "crash"}});
  // The process dies before it answers, so the client sees a broken connection and not an error
  // code of the service.
  EXPECT_EQ(refusal([&] { api.start(task, step_of(api.task(task), "recognition")); }).code(), "NETWORK_ERROR");
  env_.clear();
  // An exit status of 137 is 128 + 9, the usual form for a process ended by SIGKILL. That is why
  // restart(), which expects 0, is not used here.
  EXPECT_EQ(cloud_->stop(), 137);
  start();
  API again(token);
  EXPECT_EQ(again.call("GET", "/v1/user/profile")["points"], before);
  again.start(task, step_of(again.task(task), "recognition"));
  EXPECT_EQ(settled(again, task, "recognition")["task_status"], 2);
  // The cost is worked out from the balance and not written as a number. The test is about how
  // often the task is charged: translation, started next, must leave the balance at before - cost.
  long long cost = before - again.call("GET", "/v1/user/profile")["points"].get<long long>();
  EXPECT_GT(cost, 0);
  again.start(task, step_of(again.task(task), "translation"));
  EXPECT_EQ(settled(again, task, "translation")["task_status"], 2);
  EXPECT_EQ(again.call("GET", "/v1/user/profile")["points"], before - cost);
}

TEST_F(CloudTest, FailedAndUncertainStepsAreRetried) {
  API api = signed_in();
  std::string task = prepared_task(api, NO_SUBTITLES);
  cloud_->admin("POST", "/admin/faults", {{"kind", "step:recognition"}, {"action", "fail"}, {"message", "识别失败"}});
  api.start(task, step_of(api.task(task), "recognition"));
  Json failed = settled(api, task, "recognition");
  EXPECT_EQ(failed["task_status"], 3);
  EXPECT_EQ(failed["error"], "识别失败");
  EXPECT_EQ(failed["execution"]["retry_allowed"], true);
  Json plain = {{"confirm_unknown", false}};
  // The fault applied to one run only, so the retry succeeds. It keeps the step's child_id and
  // sets the status back to 1, and settled() can wait for it as after a start.
  EXPECT_EQ(api.child_call(task, failed["child_id"], "retry", &plain)["task_status"], 1);
  EXPECT_EQ(settled(api, task, "recognition")["task_status"], 2);

  api.start(task, step_of(api.task(task), "translation"));
  settled(api, task, "translation");
  // An uncertain outcome also ends with status 3. What sets it apart from a plain failure is the
  // execution record, which asks for a confirmation before the step is run again.
  cloud_->admin("POST", "/admin/faults", {{"kind", "step:speech"}, {"action", "uncertain"}});
  api.start(task, step_of(api.task(task), "speech"));
  Json uncertain = settled(api, task, "speech");
  EXPECT_EQ(uncertain["task_status"], 3);
  EXPECT_EQ(uncertain["execution"]["needs_attention"], true);
  EXPECT_EQ(uncertain["execution"]["retry_requires_confirmation"], true);
  EXPECT_EQ(refusal([&] { api.child_call(task, uncertain["child_id"], "retry", &plain); }).code(),
            "RETRY_CONFIRMATION_REQUIRED");
  // The segments are saved before the retry, because their keys show afterwards whether a clip was
  // kept or made anew.
  Json keys_before = uncertain["result"]["segments"];
  Json confirmed = {{"confirm_unknown", true}};
  api.child_call(task, uncertain["child_id"], "retry", &confirmed);
  Json retried = settled(api, task, "speech");
  EXPECT_EQ(retried["task_status"], 2);
  // Only what was unfinished is redone: the clips already made are kept.
  ASSERT_EQ(retried["result"]["segments"].size(), keys_before.size());
  EXPECT_EQ(retried["result"]["segments"][0]["audio_key"], keys_before[0]["audio_key"]);
  // The request carries the confirmation, so the refusal is due to the step being done already.
  EXPECT_EQ(refusal([&] { api.child_call(task, retried["child_id"], "retry", &confirmed); }).code(),
            "RETRY_NOT_ALLOWED");
}

// ---- payment centre ------------------------------------------------------------------------

TEST_F(CloudTest, PaidOrderCreditsTheAccount) {
  API api = signed_in();
  Json goods = api.payment("goods/list");
  ASSERT_TRUE(goods.is_array());
  Json order_body = {{"goods_uuid", goods[0]["goods_uuid"]}, {"redirect_url", ""}};
  Json order = api.payment("order/create", &order_body);
  const std::string prefix = "data:image/png;base64,";
  ASSERT_EQ(order["qr_code"].get<std::string>().rfind(prefix, 0), 0u);
  // Eight base64 characters hold six bytes, so this compares the first six of the signature's
  // eight bytes.
  EXPECT_EQ(order["qr_code"].get<std::string>().substr(prefix.size(), 8), "iVBORw0K");  // the PNG signature

  // The deadline is a wall-clock time in UTC+8, about a quarter of an hour ahead.
  std::tm parts{};
  ASSERT_NE(strptime(order["pay_end_time"].get<std::string>().c_str(), "%Y-%m-%d %H:%M:%S", &parts), nullptr);
  // timegm() reads the parts as UTC although they are in UTC+8, so the result is 8 * 3600 = 28800
  // s too late. For example, 20:00 in the reply is 12:00 UTC. Using mktime() instead would make
  // the result depend on the machine's time zone.
  double deadline = static_cast<double>(timegm(&parts)) - 8 * 3600;
  double ahead = deadline - static_cast<double>(std::time(nullptr));
  // A quarter of an hour is 900 s; the bounds leave 100 s on either side for slow runs and
  // rounding.
  EXPECT_GT(ahead, 800);
  EXPECT_LT(ahead, 1000);

  Json info_body = {{"sn", order["sn"]}};
  EXPECT_EQ(api.payment("order/info", &info_body)["payment_status"], 0);
  API other = signed_in("13700000000");
  // To another account the order looks as if it did not exist, so the answer does not reveal that
  // the number is in use.
  EXPECT_EQ(refusal([&] { other.payment("order/info", &info_body); }).message(), "订单不存在");
  Json unknown = {{"sn", "DL0000"}};
  EXPECT_EQ(refusal([&] { api.payment("order/info", &unknown); }).code(), "PAYMENT_ERROR");
  Json bad_goods = {{"goods_uuid", "nothing"}, {"redirect_url", ""}};
  EXPECT_EQ(refusal([&] { api.payment("order/create", &bad_goods); }).message(), "商品不存在");

  cloud_->admin("POST", "/admin/orders/pay", {{"sn", order["sn"]}});
  Json paid = api.payment("order/info", &info_body);
  EXPECT_EQ(paid["sn"], order["sn"]);
  EXPECT_EQ(paid["payment_status"], 10);
  // The account began with 1000 points, and num is what this article adds. The second payment
  // below must leave the same sum.
  EXPECT_EQ(api.call("GET", "/v1/user/profile")["points"], 1000 + goods[0]["num"].get<long long>());
  cloud_->admin("POST", "/admin/orders/pay", {{"sn", order["sn"]}});  // credited once only
  EXPECT_EQ(api.call("GET", "/v1/user/profile")["points"], 1000 + goods[0]["num"].get<long long>());
}

TEST_F(CloudTest, OrderIsPaidAfterTheDelay) {
  env_.clear();
  cloud_->stop();
  start({"--payment-delay", "0.2"});
  API api = signed_in();
  Json order_body = {{"goods_uuid", api.payment("goods/list")[0]["goods_uuid"]}, {"redirect_url", ""}};
  Json order = api.payment("order/create", &order_body);
  // The order is 300 ms old at the least, against a payment delay of 200 ms, and no admin request
  // is involved.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  Json info_body = {{"sn", order["sn"]}};
  EXPECT_EQ(api.payment("order/info", &info_body)["payment_status"], 10);
}

// ---- state and faults ----------------------------------------------------------------------

TEST_F(CloudTest, RestartKeepsTheState) {
  std::string token = cloud_->token();
  // The content is kept and not the path, since the path would be the same even if a new authority
  // had been written there.
  std::string ca = dubloom::testing::read_file(cloud_->ca_file());
  API api(token);
  std::string task = prepared_task(api, NO_SUBTITLES);
  api.start(task, step_of(api.task(task), "recognition"));
  // The step is finished before the restart, so its result and the charge of 10 points must both
  // come from the saved state: 1000 - 10 gives the 990 checked below.
  EXPECT_EQ(settled(api, task, "recognition")["task_status"], 2);
  Json order_body = {{"goods_uuid", api.payment("goods/list")[0]["goods_uuid"]}, {"redirect_url", ""}};
  Json order = api.payment("order/create", &order_body);

  restart();
  EXPECT_EQ(dubloom::testing::read_file(cloud_->ca_file()), ca);  // the same authority
  API again(token);
  Json read = again.task(task);
  EXPECT_EQ(step_of(read, "audio-separation")["task_status"], 2);
  EXPECT_EQ(step_of(read, "recognition")["result"]["units"].size(), 3u);
  EXPECT_EQ(again.call("GET", "/v1/user/profile")["points"], 990);
  Json info_body = {{"sn", order["sn"]}};
  // The order was left unpaid, so 0 shows that it is still known; a lost order would be refused
  // instead.
  EXPECT_EQ(again.payment("order/info", &info_body)["payment_status"], 0);
  // Stored objects are still served.
  Json artifacts = again.artifacts(task, step_of(read, "audio-prepare")["child_id"]);
  ASSERT_FALSE(artifacts["files"].empty());
  dubloom::api::HttpRequest get;
  get.url = artifacts["files"][0]["url"];
  get.ca_file = cloud_->ca_file();
  // These are the default bytes that upload() wrote into the store before the restart.
  EXPECT_EQ(dubloom::api::perform(get).body, "media bytes");
}

// A cloud step under way when the stand-in stops is run again when it starts.
TEST_F(CloudTest, CloudStepInProgressResumesAfterARestart) {
  std::string token = cloud_->token();
  API api(token);
  std::string task = prepared_task(api, NO_SUBTITLES);
  cloud_->admin("POST", "/admin/faults", {{"kind", "step:recognition"}, {"action", "slow"}, {"delay_seconds", 60}});
  Json started = api.start(task, step_of(api.task(task), "recognition"));
  restart();
  Json resumed = settled(api, task, "recognition");
  EXPECT_EQ(resumed["task_status"], 2);
  // The same run id shows that the interrupted run was taken up again. A new start, as after
  // client-failed, would have given a different one.
  EXPECT_EQ(resumed["result"]["client_run_id"], started["result"]["client_run_id"]);
}

TEST_F(CloudTest, FaultsOfEachKind) {
  dubloom::api::Transport quick = API::default_transport();
  // The read limit of 1 s lies between the two delays below: a stall of 3 s runs into it and
  // becomes NETWORK_ERROR, while a slow answer after 0.3 s still arrives in time.
  quick.business_read_seconds = 1;
  API api(cloud_->token(), quick);
  struct Case {
    Json fault;
    const char* code;  // of the client's failure; "" when the request still succeeds
  };
  const std::vector<Case> cases = {
      {{{"action", "error"}, {"status", 503}, {"code", "MAINTENANCE"}, {"message", "维护中"}}, "MAINTENANCE"},
      {{{"action", "not_json"}}, "INVALID_RESPONSE"},
      {{{"action", "malformed"}}, "INVALID_RESPONSE"},
      {{{"action", "drop"}}, "NETWORK_ERROR"},
      {{{"action", "stall"}, {"delay_seconds", 3}}, "NETWORK_ERROR"},
      {{{"action", "slow"}, {"delay_seconds", 0.3}}, ""},
  };
  for (const auto& c : cases) {
    // The cases are constant, so the kind is added to a copy. Each fault is aimed at the profile
    // request.
    Json fault = c.fault;
    fault["kind"] = "profile";
    cloud_->admin("POST", "/admin/faults", fault);
    if (std::string(c.code).empty()) {
      EXPECT_TRUE(api.call("GET", "/v1/user/profile").is_object()) << fault;
    } else {
      EXPECT_EQ(refusal([&] { api.call("GET", "/v1/user/profile"); }).code(), c.code) << fault;
    }
    // This second request proves that the fault was used up by the first one; otherwise it would
    // also spoil the next case.
    EXPECT_TRUE(api.call("GET", "/v1/user/profile").is_object()) << "one request only: " << fault;
  }
  // The user centre and the payment centre answer faults in their own shapes.
  cloud_->admin("POST", "/admin/faults", {{"kind", "wx/code"}, {"status", 500}, {"message", "用户中心维护"}});
  EXPECT_EQ(refusal([&] { API().auth("/ucenter/login/wx/code", {{"src", 2}}); }).message(), "用户中心维护");
  cloud_->admin("POST", "/admin/faults", {{"kind", "goods/list"}, {"status", 500}, {"message", "支付维护"}});
  // The payment centre's failures reach the client under one fixed code, whatever the fault, so
  // the code is compared here and not the message.
  EXPECT_EQ(refusal([&] { api.payment("goods/list"); }).code(), "PAYMENT_ERROR");

  // An expired link, then a fresh manifest with a link that works; a download cut short.
  std::string task = prepared_task(api, NO_SUBTITLES);
  std::string prepare = step_of(api.task(task), "audio-prepare")["child_id"];
  cloud_->admin("POST", "/admin/faults", {{"kind", "download-link"}, {"action", "expired"}});
  dubloom::api::HttpRequest get;
  get.ca_file = cloud_->ca_file();
  // The link is made by this call, so the fault must be armed before it. The next call to
  // artifacts() makes a new link, which works again.
  get.url = api.artifacts(task, prepare)["files"][0]["url"];
  EXPECT_EQ(dubloom::api::perform(get).status, 403);
  get.url = api.artifacts(task, prepare)["files"][0]["url"];
  EXPECT_EQ(dubloom::api::perform(get).status, 200);
  cloud_->admin("POST", "/admin/faults", {{"kind", "object-get"}, {"action", "drop"}});
  // perform() is the layer below API, so a cut connection appears as TransportError and not as a
  // ClientError with NETWORK_ERROR. The same link then works, which shows that the drop used up
  // the fault but not the link.
  EXPECT_THROW(dubloom::api::perform(get), dubloom::api::TransportError);
  EXPECT_EQ(dubloom::api::perform(get).status, 200);
  // A wrong admin token is refused.
  dubloom::api::HttpRequest forged;
  forged.method = "DELETE";
  forged.url = cloud_->api_url() + "/admin/faults";
  forged.ca_file = cloud_->ca_file();
  forged.headers = {{"X-Admin-Token", "guess"}};
  EXPECT_EQ(dubloom::api::perform(forged).status, 401);
}

}  // namespace
