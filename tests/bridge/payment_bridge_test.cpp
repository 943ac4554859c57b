// The bridge's Payment object under concurrent clicks, across a new sign-in and when the
// account cannot be re-read after a payment.
#include "bridge/bridge.hpp"
#include "bridge/pay_centre.hpp"

#include <gtest/gtest.h>

#include <thread>

using dubloom::Json;
using dubloom::bridge::Bridge;
using dubloom::testing::FakeService;
using dubloom::testing::PayCentre;
using dubloom::testing::ScopedEnv;
using dubloom::testing::TempDir;

namespace {

// Drives one Bridge object directly, often from several threads, against a loopback business
// service and payment centre. SetUp cans the packages and order replies, then builds the bridge
// and gives it a token without a sign-in. Tests send commands through call() and judge the result
// by the envelopes and by how many requests reached the payment centre.
class PaymentBridgeTest : public ::testing::Test {
 protected:
  PaymentBridgeTest() : home_env_("HOME", home_.path().string()), api_env_("DUBLOOM_API_URL", service_.url()) {}

  void SetUp() override {
    dubloom::testing::offer_packages(service_, pay_);
    // Each creation answers with the same SN_7, so the number cannot reveal a second order; only
    // the request count can.
    pay_.answer("order/create", [](const Json&) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));  // clicks pile up meanwhile
      return Json{{"sn", "SN_7"}, {"qr_code", "data:image/png;base64,AAAA"}, {"pay_end_time", "2099-01-02 08:00:00"}};
    });
    // Status 10 means paid, so the first status query already completes the payment.
    pay_.answer("order/info", [](const Json& body) { return Json{{"sn", body["sn"]}, {"payment_status", 10}}; });
    bridge_ = std::make_unique<Bridge>();
    bridge_->api()->set_token("pay-token");
  }

  Json call(const std::string& command, Json args) { return bridge_->invoke(command, args); }

  TempDir home_;
  FakeService service_;
  PayCentre pay_{home_.path()};
  ScopedEnv home_env_, api_env_;
  // Declared last and so destroyed first, while the services and environment it uses still exist.
  std::unique_ptr<Bridge> bridge_;
};

TEST_F(PaymentBridgeTest, ClicksFromManyThreadsCreateOneOrderAndStatusQueriesInterleave) {
  std::vector<std::thread> threads;
  std::vector<Json> answers(10);
  // Threads 4 and 9 read the catalogue, the other eight click on package A.
  for (int i = 0; i < 10; ++i) {
    // i is captured by value because the loop changes it. Each thread writes its own element of a
    // vector that never grows, so no lock is needed.
    threads.emplace_back([&, i] {
      answers[i] = i % 5 == 4 ? call("payment_catalog", Json::array()) : call("create_payment", Json::array({"A"}));
    });
  }
  for (auto& thread : threads) thread.join();
  for (int i = 0; i < 10; ++i) {
    ASSERT_EQ(answers[i]["ok"], true) << answers[i];
    if (i % 5 != 4) {
      EXPECT_EQ(answers[i]["data"]["sn"], "SN_7");
    }
  }
  EXPECT_EQ(pay_.count("order/create"), 1u);

  threads.clear();
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] {
      answers[i] = i % 2 ? call("payment_status", Json::array({"SN_7"})) : call("create_payment", Json::array({"A"}));
    });
  }
  for (auto& thread : threads) thread.join();
  // Once paid, the order is not reused: a later click creates a new one.
  EXPECT_EQ(call("create_payment", Json::array({"A"}))["ok"], true);
  // A lower bound, because a click in the second round may fall before or after the payment is
  // noticed.
  EXPECT_GE(pay_.count("order/create"), 2u);
}

TEST_F(PaymentBridgeTest, SignOutForgetsTheOrdersOfThePreviousSignIn) {
  ASSERT_EQ(call("create_payment", Json::array({"A"}))["ok"], true);
  ASSERT_EQ(call("logout", Json::array())["ok"], true);
  EXPECT_EQ(dubloom::dump(call("payment_status", Json::array({"SN_7"}))),
            R"({"ok":false,"code":"CLIENT_ERROR","message":"请先选择套餐并创建支付订单"})");
  // The refusal comes from the bridge itself, without asking the payment centre.
  EXPECT_EQ(pay_.count("order/info"), 0u);
}

TEST_F(PaymentBridgeTest, AFailingReReadIsReportedBesideThePaymentAndAnExpiredSignInIsPassedOn) {
  ASSERT_EQ(call("create_payment", Json::array({"A"}))["ok"], true);
  // Set only after the order exists, so the failure hits the account read that follows the
  // payment.
  service_.reply("GET /v1/user/profile", {500, R"({"code":"BUSY","message":"忙"})"});
  EXPECT_EQ(dubloom::dump(call("payment_status", Json::array({"SN_7"}))["data"]),
            R"({"sn":"SN_7","paid":true,"profile":null,"profile_error":"支付已成功，账户暂未刷新，请稍后刷新账户。"})");
  // The HTTP status is 200; the code in the body alone marks the expired sign-in, which must also
  // drop the token.
  service_.reply("GET /v1/user/profile", {200, R"({"code":"UNAUTHORIZED","message":"登录已过期"})"});
  EXPECT_EQ(dubloom::dump(call("payment_status", Json::array({"SN_7"}))),
            R"({"ok":false,"code":"UNAUTHORIZED","message":"登录已过期"})");
  EXPECT_FALSE(bridge_->api()->has_token());
}

}  // namespace
