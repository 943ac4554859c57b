// Points purchase through dubloom-console against a loopback business service and a loopback
// payment centre: the catalogue, order creation and its checks, and status queries.
#include "bridge/console_fixture.hpp"
#include "bridge/pay_centre.hpp"

using dubloom::Json;
using dubloom::testing::ConsoleTest;
using dubloom::testing::PayCentre;
using dubloom::testing::offer_packages;
using dubloom::testing::ScopedEnv;

namespace {

// Runs purchases through the real console program and compares its JSON answers with exact texts.
// SetUp stores a token in the vault, and the bootstrap line put before each batch of commands
// loads it. Each call of commands() is a separate process, so orders are remembered only within
// one call. Tests change order_reply_ or a handler between runs to vary what the payment centre
// says, then look at the envelopes by id and at the requests it recorded.
const char* const QR = "data:image/png;base64,iVBORw0KGgo=";

class PaymentConsoleTest : public ConsoleTest {
 protected:
  // The base setup goes first: a route's later reply overwrites an earlier one, so whatever
  // offer_packages cans takes precedence over the base's defaults.
  void SetUp() override {
    ConsoleTest::SetUp();
    vault("store", "pay-token");
    offer_packages(service_, pay_);
    order_reply_ = {{"sn", "SN_1"}, {"qr_code", QR}, {"pay_end_time", "2099-01-02 08:00:00"}};
    // The member is read at each request, so assigning order_reply_ between runs changes the
    // answer without registering a new handler.
    pay_.answer("order/create", [this](const Json&) { return order_reply_; });
  }

  // The lines of one console run: bootstrap first, then the commands (ids from 1).
  std::map<std::string, Json> commands(const std::vector<std::pair<std::string, Json>>& calls,
                                       const std::string& options = "--serial") {
    // Bootstrap takes id 0, which makes the first call "1" in the returned map, whose keys are the
    // ids as dumped JSON.
    std::vector<std::string> lines = {R"({"id": 0, "command": "bootstrap"})"};
    int id = 1;
    for (const auto& [command, args] : calls) {
      lines.push_back(dubloom::dump(Json{{"id", id++}, {"command", command}, {"args", args}}));
    }
    return run(lines, options);
  }

  PayCentre pay_{home_.path()};
  Json order_reply_;
};

TEST_F(PaymentConsoleTest, TheCatalogueOffersOnlyWhatBothServicesListAtAPositiveWholePrice) {
  auto out = commands({{"payment_catalog", Json::array()}});
  ASSERT_EQ(out["1"]["ok"], true) << out["1"];
  const Json& data = out["1"]["data"];
  EXPECT_EQ(data["profile"]["user_id"], 42);
  EXPECT_EQ(data["points_per_minute"], 10);
  // Comparing dumps fixes the order of the keys as well as the values. G stays in the list as
  // unavailable with a reason, and I, which has no title, gets no title key.
  EXPECT_EQ(dubloom::dump(data["goods"]), dubloom::dump(Json::parse(R"([
      {"goods_id": "A", "title": "小包", "points": 100, "is_unlimited": false, "amount": 990, "available": true, "reason": ""},
      {"goods_id": "G", "title": "不一致", "points": 100, "is_unlimited": false, "amount": 500, "available": false,
       "reason": "商品积分配置不一致，请联系管理员"},
      {"goods_id": "H", "title": "永久", "points": 0, "is_unlimited": true, "amount": 9900, "available": true, "reason": ""},
      {"goods_id": "I", "points": 300, "is_unlimited": false, "amount": 2500, "available": true, "reason": ""}])")));
  EXPECT_EQ(pay_.requests().at(0).body, "{}");
  // The header is the bare token, with no "Bearer" before it.
  EXPECT_EQ(pay_.requests().at(0).header("Authorization"), "pay-token");

  // This reply has to be refused as malformed, not shown as an empty catalogue.
  pay_.answer("goods/list", [](const Json&) { return Json{{"goods", Json::array()}}; });
  out = commands({{"payment_catalog", Json::array()}});
  EXPECT_EQ(dubloom::dump(out["1"]),
            R"({"ok":false,"code":"INVALID_RESPONSE","message":"支付商品列表格式异常"})");
}

// Clicks from many threads at once: payment_bridge_test (the console loads the sign-in only on
// "bootstrap", which concurrent lines would race).
TEST_F(PaymentConsoleTest, RepeatedClicksGiveOneOrder) {
  std::vector<std::pair<std::string, Json>> calls;
  for (int i = 0; i < 8; ++i) calls.emplace_back("create_payment", Json::array({"A"}));
  // Id 9 asks for the package the catalogue marks unavailable. It must be refused without creating
  // an order, so the count below stays at 1.
  calls.emplace_back("create_payment", Json::array({"G"}));
  auto out = commands(calls);
  for (int i = 1; i <= 8; ++i) {
    ASSERT_EQ(out[std::to_string(i)]["ok"], true) << out[std::to_string(i)];
    EXPECT_EQ(out[std::to_string(i)]["data"]["sn"], "SN_1");
    EXPECT_EQ(out[std::to_string(i)]["data"]["qr_code"], QR);
  }
  const Json& order = out["1"]["data"];
  EXPECT_EQ(order["pay_end_time"], "2099-01-02 08:00:00");
  EXPECT_EQ(order["goods"]["goods_id"], "A");
  EXPECT_EQ(order["paid"], false);
  std::vector<std::string> keys;
  for (const auto& item : order.items()) keys.push_back(item.key());
  // The keys are compared in sequence, so adding, dropping or reordering a field of the order
  // breaks this check.
  EXPECT_EQ(keys, (std::vector<std::string>{"sn", "qr_code", "pay_end_time", "expires_at", "goods", "paid"}));
  EXPECT_EQ(dubloom::dump(out["9"]), R"({"ok":false,"code":"CLIENT_ERROR","message":"该套餐暂不可购买，请刷新商品列表"})");
  EXPECT_EQ(pay_.count("order/create"), 1u);
  EXPECT_EQ(pay_.requests().back().body.find("redirect_url"), std::string::npos);  // goods/list came last
  for (const auto& request : pay_.requests()) {
    if (request.path == "/payment/order/create") {
      EXPECT_EQ(request.body, R"({"goods_uuid":"A","redirect_url":""})");
    }
  }
}

TEST_F(PaymentConsoleTest, TheDeadlineIsUtcPlusEightWhateverTheMachinesZone) {
  // 08:00:00 in UTC+8 is midnight UTC of the same day.
  for (const char* zone : {"Asia/Shanghai", "America/Los_Angeles", "Pacific/Kiritimati"}) {
    SCOPED_TRACE(zone);
    // The console is started as a child process and inherits TZ from here.
    ScopedEnv tz("TZ", zone);
    order_reply_["pay_end_time"] = "2030-01-02 08:00:00";
    auto out = commands({{"create_payment", Json::array({"A"})}});
    // 1893542400 is 2030-01-02 00:00:00 UTC. Read as Los Angeles time, the same text would give
    // 1893600000, 16 hours later.
    EXPECT_EQ(dubloom::dump(out["1"]["data"]["expires_at"]), "1893542400.0");
    // One second earlier falls on the previous day in UTC, so the conversion has to cross the date
    // line of the day.
    order_reply_["pay_end_time"] = "2030-01-02 07:59:59";
    out = commands({{"create_payment", Json::array({"A"})}});
    EXPECT_EQ(dubloom::dump(out["1"]["data"]["expires_at"]), "1893542399.0");
  }
  // A deadline already passed is not reused; the next click creates another order.
  order_reply_["pay_end_time"] = "2001-01-01 08:00:00";
  auto out = commands({{"create_payment", Json::array({"A"})}, {"create_payment", Json::array({"A"})}});
  EXPECT_EQ(out["2"]["ok"], true);
  // Three zones with two runs each make 6 orders, and the two clicks on the expired order add 2.
  EXPECT_EQ(pay_.count("order/create"), 8u);
  // In turn: a day that does not exist, a T as separator, a two-digit year, a trailing space,
  // empty text, a number and null.
  for (const Json& bad : {Json("2030-02-30 08:00:00"), Json("2030-01-02T08:00:00"), Json("30-01-02 08:00:00"),
                          Json("2030-01-02 08:00:00 "), Json(""), Json(20300102), Json(nullptr)}) {
    SCOPED_TRACE(bad.dump());
    order_reply_["pay_end_time"] = bad;
    out = commands({{"create_payment", Json::array({"A"})}});
    EXPECT_EQ(dubloom::dump(out["1"]),
              R"({"ok":false,"code":"INVALID_RESPONSE","message":"支付订单有效期异常，请勿重复支付"})");
  }
}

TEST_F(PaymentConsoleTest, OrderNumbersAndQrCodesAreCheckedLengthBeforePattern) {
  const std::string prefix = "data:image/png;base64,";
  // The prefix counts towards the length: 22 characters plus 1999978 A's make exactly 2000000, the
  // longest code accepted.
  const std::string longest = prefix + std::string(2000000 - prefix.size(), 'A');
  struct Case {
    Json sn;
    Json qr;
    bool accepted;
  };
  // The order number may have 128 characters ("SN-" plus 125) but not 129, and one more A makes
  // the longest code too long. Line breaks are allowed inside the base64 text, a space is not, and
  // the prefix needs data after it.
  const std::vector<Case> cases = {
      {"SN-" + std::string(125, 'x'), longest, true},
      {"SN_ok", prefix + "AAAA\r\nBB+/==", true},
      {"SN_ok", longest + "A", false},
      {"SN_ok", "data:image/jpeg;base64,AAAA", false},
      {"SN_ok", prefix, false},
      {"SN_ok", prefix + "AA AA", false},
      {std::string(129, 'x'), QR, false},
      {"SN.1", QR, false},
      {"", QR, false},
      {12, QR, false},
  };
  for (const auto& c : cases) {
    // Prints the length of the code instead of up to two million characters.
    SCOPED_TRACE(c.sn.dump() + " " + std::to_string(c.qr.is_string() ? c.qr.get<std::string>().size() : 0));
    order_reply_ = {{"sn", c.sn}, {"qr_code", c.qr}, {"pay_end_time", "2099-01-02 08:00:00"}};
    auto out = commands({{"create_payment", Json::array({"A"})}});
    if (c.accepted) {
      EXPECT_EQ(out["1"]["data"]["qr_code"], c.qr);
    } else {
      EXPECT_EQ(dubloom::dump(out["1"]),
                R"({"ok":false,"code":"INVALID_RESPONSE","message":"支付订单或二维码格式异常，请勿重复支付"})");
    }
  }
  // From here on order_reply_ is out of use. An array instead of an object has its own message,
  // distinct from that for bad fields.
  pay_.answer("order/create", [](const Json&) { return Json::array({1}); });
  auto out = commands({{"create_payment", Json::array({"A"})}});
  EXPECT_EQ(dubloom::dump(out["1"]), R"({"ok":false,"code":"INVALID_RESPONSE","message":"支付订单响应异常，请勿重复支付"})");
  service_.ok("GET /v1/user/profile", {{"user_id", 42}, {"is_unlimited", true}});
  out = commands({{"create_payment", Json::array({"A"})}});
  // The payment centre would still answer with the malformed array, so this message shows that the
  // account is checked before that reply could matter.
  EXPECT_EQ(dubloom::dump(out["1"]), R"({"ok":false,"code":"CLIENT_ERROR","message":"当前账户已永久免扣积分，无需重复购买"})");
}

TEST_F(PaymentConsoleTest, StatusTenMeansPaidAndRereadsTheAccount) {
  Json status;
  // status is captured by reference, so each assignment below changes the next reply.
  pay_.answer("order/info", [&](const Json& body) { return Json{{"sn", body["sn"]}, {"payment_status", status}}; });
  struct Case {
    Json status;
    std::string expected;
  };
  // Only the integer 10 counts as paid. The text "10", the float 10.0 and true are malformed,
  // although a plain JSON comparison would find 10.0 equal to 10. An integer other than 10, such
  // as 3, is a valid unpaid state.
  const std::vector<Case> cases = {
      {10, R"({"sn":"SN_1","paid":true,"profile":{"user_id":42,"points":5,"is_unlimited":false},"profile_error":""})"},
      {3, R"({"sn":"SN_1","paid":false,"profile":null,"profile_error":""})"},
      {"10", "支付状态响应异常"},
      {10.0, "支付状态响应异常"},
      {true, "支付状态响应异常"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status.dump());
    status = c.status;
    // The order has to be created in the same run, or the status query would not know SN_1.
    auto out = commands({{"create_payment", Json::array({"A"})}, {"payment_status", Json::array({"SN_1"})}});
    // expected holds the dumped data for an accepted reply and the error message for a refused
    // one.
    if (out["2"]["ok"] == true) EXPECT_EQ(dubloom::dump(out["2"]["data"]), c.expected);
    else EXPECT_EQ(out["2"]["message"], c.expected);
  }
  // An order of another run, or a number that is not text, is unknown here.
  auto out = commands({{"payment_status", Json::array({"SN_1"})}, {"payment_status", Json::array({1})}});
  for (const char* id : {"1", "2"}) {
    EXPECT_EQ(dubloom::dump(out[id]), R"({"ok":false,"code":"CLIENT_ERROR","message":"请先选择套餐并创建支付订单"})");
  }
  // A new sign-in, and a sign-out, forget the orders of the previous one.
  service_.reply("POST /auth/ucenter/login/sms/code/auth", {200, R"({"code":0,"data":{"token":"pay-token-2"}})"});
  // Leaves the order unpaid, so that only the change of sign-in can explain why it is forgotten.
  status = 3;
  // Ids 1 to 6 in order: 3 asks after the new sign-in and 6 after the sign-out, and both must be
  // refused, while 4 succeeds in between.
  out = commands({{"create_payment", Json::array({"A"})},
                  {"sms_login", Json::array({"13800000000", "123456"})},
                  {"payment_status", Json::array({"SN_1"})},
                  {"create_payment", Json::array({"A"})},
                  {"logout", Json::array()},
                  {"payment_status", Json::array({"SN_1"})}});
  // Without a successful sign-in the refusal of id 3 would prove nothing.
  ASSERT_EQ(out["2"]["ok"], true) << out["2"];
  EXPECT_EQ(dubloom::dump(out["3"]), R"({"ok":false,"code":"CLIENT_ERROR","message":"请先选择套餐并创建支付订单"})");
  EXPECT_EQ(out["4"]["data"]["sn"], "SN_1");  // created anew for the new sign-in
  EXPECT_EQ(dubloom::dump(out["6"]), R"({"ok":false,"code":"CLIENT_ERROR","message":"请先选择套餐并创建支付订单"})");
  const auto requests = pay_.requests();
  // The last request to the payment centre comes from id 4, since the status queries are refused,
  // and it must carry the new token.
  EXPECT_EQ(requests.back().header("Authorization"), "pay-token-2");
  vault("store", "pay-token");  // signed in again for what follows

  // A reply about another order is malformed.
  pay_.answer("order/info", [](const Json&) { return Json{{"sn", "SN_other"}, {"payment_status", 10}}; });
  out = commands({{"create_payment", Json::array({"A"})}, {"payment_status", Json::array({"SN_1"})}});
  // The reply says status 10, yet it must not count as payment of SN_1 because its number is
  // SN_other.
  EXPECT_EQ(out["2"]["message"], "支付状态响应异常");
}

}  // namespace
