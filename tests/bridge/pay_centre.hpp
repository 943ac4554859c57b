// A loopback payment centre under its production host name, reached through
// DUBLOOM_CONNECT_TO with a test certificate for that name.
#pragma once

#include "api/api.hpp"
#include "bridge/fake_service.hpp"
#include "object_storage.hpp"
#include "support/https_server.hpp"
#include "support/testing.hpp"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace dubloom::testing {

// Serves three payment operations over HTTPS on loopback and redirects the process to them through
// environment variables, so code that uses the production payment URL needs no change. A test
// registers a function per operation; the handler finds it by the path, calls it with the parsed
// body and wraps its result as the data of a success envelope. The function map is shared by the
// test's thread and the server's handlers, under one mutex. Every request is kept for later
// counting and inspection. The redirection lasts as long as the object, so it has to outlive the
// client under test.
class PayCentre {
 public:
  // The certificate files have to exist before the server is given their paths, so certificates_
  // must stay declared ahead of server_.
  explicit PayCentre(const std::filesystem::path& dir)
      : certificates_(object_storage::make_test_certificates(dir / "pay-tls", {host()})),
        server_(TestCertificates{certificates_.ca_file, certificates_.cert_file, certificates_.key_file}) {
    // The bracketed part of the path is the key into the answers: a POST to /payment/order/create
    // looks up "order/create".
    server_.on("POST", "/payment/(goods/list|order/create|order/info)",
               [this](const httplib::Request& request, httplib::Response& response) {
                 Json body = Json::parse(request.body);
                 std::function<Json(const Json&)> answer;
                 {
                   // The function is copied under the lock and called after its release, so a slow
                   // answer holds up neither other requests nor a call of answer(). An operation
                   // with no function gets an empty one here and replies with data null.
                   std::lock_guard lock(mutex_);
                   answer = answers_[request.matches[1]];
                 }
                 Json data = answer ? answer(body) : Json(nullptr);
                 response.set_content(dump(Json{{"code", 0}, {"msg", "ok"}, {"data", data}}), "application/json");
               });
    server_.start();
    env_.push_back(std::make_unique<ScopedEnv>("DUBLOOM_CONNECT_TO", host() + ":443:127.0.0.1:" +
                                                                         std::to_string(server_.port())));
    // OpenSSL takes its trusted authorities from this file, which lets the test certificate for
    // the production name verify.
    env_.push_back(std::make_unique<ScopedEnv>("SSL_CERT_FILE", certificates_.ca_file.string()));
  }
  ~PayCentre() {
    // Variables are undone last to first, the reverse of their setting; a vector's own destructor
    // promises no such order.
    server_.stop();
    while (!env_.empty()) env_.pop_back();
  }

  static std::string host() { return std::string(api::PAYMENT_URL).substr(std::string("https://").size()); }

  // Answers "goods/list", "order/create" or "order/info" with the function's data.
  void answer(const std::string& operation, std::function<Json(const Json&)> data) {
    std::lock_guard lock(mutex_);
    answers_[operation] = std::move(data);
  }

  // Counts since construction, over all runs of a test, by exact path; each comparison adds 0 or
  // 1.
  std::size_t count(const std::string& operation) const {
    std::size_t n = 0;
    for (const auto& request : server_.requests()) n += request.path == "/payment/" + operation;
    return n;
  }
  std::vector<CapturedRequest> requests() const { return server_.requests(); }

 private:
  object_storage::Certificates certificates_;
  TestServer server_;
  std::mutex mutex_;
  std::map<std::string, std::function<Json(const Json&)>> answers_;
  std::vector<std::unique_ptr<ScopedEnv>> env_;
};

// The account, the business service's packages and workflow, and the payment centre's goods:
// "A" offered, "B" unpriced, "C"–"F" priced 0, below 0, fractional or as text, "G" with points
// that disagree, "H" unlimited, "I" listed twice (the later entry counts).
inline void offer_packages(FakeService& service, PayCentre& pay) {
    service.ok("GET /v1/user/profile", {{"user_id", 42}, {"points", 5}, {"is_unlimited", false}});
    service.ok("GET /v1/goods", {{"goods", Json::parse(R"([
        {"goods_id": "A", "title": "小包", "points": 100, "is_unlimited": false},
        {"goods_id": "B", "title": "无价", "points": 100, "is_unlimited": false},
        {"goods_id": "C", "points": 100, "is_unlimited": false},
        {"goods_id": "D", "points": 100, "is_unlimited": false},
        {"goods_id": "E", "points": 100, "is_unlimited": false},
        {"goods_id": "F", "points": 100, "is_unlimited": false},
        {"goods_id": "G", "title": "不一致", "points": 100, "is_unlimited": false},
        {"goods_id": "H", "title": "永久", "points": 0, "is_unlimited": true},
        {"goods_id": "I", "points": 300, "is_unlimited": false}])")}});
    service.ok("GET /v1/task-steps", {{"points_per_minute", 10}, {"steps", Json::array()}});
    // "G" differs in points (90 against 100) and stays listed but not for sale; "H" differs too (1
    // against 0), which does not matter for an unlimited package. "junk" checks that one malformed
    // entry does not spoil the list.
    pay.answer("goods/list", [](const Json&) {
      return Json::parse(R"([
          {"goods_uuid": "A", "amount": 990, "num": 100},
          {"goods_uuid": "C", "amount": 0, "num": 100},
          {"goods_uuid": "D", "amount": -5, "num": 100},
          {"goods_uuid": "E", "amount": 9.9, "num": 100},
          {"goods_uuid": "F", "amount": "990", "num": 100},
          {"goods_uuid": "G", "amount": 500, "num": 90},
          {"goods_uuid": "H", "amount": 9900, "num": 1},
          "junk",
          {"goods_uuid": "I", "amount": 0, "num": 300},
          {"goods_uuid": "I", "amount": 2500, "num": 300}])");
    });
}

}  // namespace dubloom::testing
