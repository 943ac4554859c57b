// The payment centre: goods with prices, orders with a QR code to pay and their status; a
// paid order's package is credited to the account, as the payment notice does in production.
#include "accounts.hpp"
#include "http.hpp"
#include "qr_png.hpp"

#include <ctime>

namespace dubloom::cloud {

namespace {

constexpr double ORDER_SECONDS = 900.0;  // how long an order may be paid
// The payment_status values order/info reports. They are worked out on each request; the record
// holds only the paid flag and the deadline.
constexpr int PAID = 10;
constexpr int WAITING = 0;
constexpr int EXPIRED = 30;

// The payment centre's login check: the bare token and its system name.
Json payer(Cloud& cloud, const httplib::Request& request) {
  // A missing System header reads as "" and is refused like a wrong one.
  if (header(request, "System") != "dub_loom") throw Refusal(400, "SYSTEM_UNKNOWN", "系统标识无效");
  return account_of_token(cloud, header(request, "Authorization"));
}

// Marks the order paid when its payment delay has passed; returns the order as left.
Json settle(Cloud& cloud, const std::string& sn) {
  // No timer pays an order: the delay is checked when order/info asks. The flag carries the change
  // out of the callback, which returns true only when it altered the record.
  bool newly_paid = false;
  auto order = cloud.store.update("order", sn, [&](std::optional<Json>& record) {
    if (!record || (*record)["paid"] == true) return false;
    double created = (*record)["created_at"].get<double>();
    double t = now();
    // With created_at 1000, a delay of 5 and expires_at 1900, a check at 1004 leaves the order
    // waiting, one from 1005 to 1900 pays it and one at 1901 does not. A negative delay never pays
    // here.
    if (cloud.settings.payment_seconds >= 0 && t >= created + cloud.settings.payment_seconds &&
        t <= (*record)["expires_at"].get<double>()) {
      (*record)["paid"] = true;
      newly_paid = true;
      return true;
    }
    return false;
  });
  if (newly_paid) credit_order(cloud, sn);
  // An empty result becomes a null Json, which order/info refuses as an unknown order.
  return order ? *order : Json();
}

}  // namespace

const Json& goods_catalogue() {
  // Parsed on the first call and kept for the life of the process, so order/create can hold a
  // pointer to an entry.
  static const Json goods = Json::parse(R"([
    {"goods_uuid": "dl-points-100", "name": "100 积分", "amount": 990, "num": 100, "is_unlimited": false},
    {"goods_uuid": "dl-points-500", "name": "500 积分", "amount": 3990, "num": 500, "is_unlimited": false},
    {"goods_uuid": "dl-unlimited", "name": "永久免扣积分", "amount": 29900, "num": 0, "is_unlimited": true}
  ])");
  return goods;
}

void credit_order(Cloud& cloud, const std::string& sn) {
  // The check, the change to the account and the credited mark run as one unit under the store's
  // lock. Both settle and the pay page may call this for the same order: a balance of 20 with a
  // 100-point order becomes 120, and a second call finds "credited" set and changes nothing.
  cloud.store.locked([&] {
    auto order = cloud.store.get("order", sn);
    if (!order || (*order)["paid"] != true || (*order)["credited"] == true) return 0;
    // Accounts are stored under the user's number written as text.
    std::string user = std::to_string((*order)["user_id"].get<long long>());
    cloud.store.update("account", user, [&](std::optional<Json>& account) {
      if (!account) return false;
      // An unlimited package sets the flag and leaves the points as they were.
      if ((*order)["is_unlimited"] == true) {
        (*account)["is_unlimited"] = true;
      } else {
        (*account)["points"] = (*account)["points"].get<long long>() + (*order)["points"].get<long long>();
      }
      return true;
    });
    (*order)["credited"] = true;
    cloud.store.put("order", sn, *order);
    log("order " + sn + " paid, credited to user " + user);
    return 0;
  });
}

void payment_routes(Cloud& cloud, httplib::Server& server) {
  const Protocol P = Protocol::payment;

  server.Post("/payment/goods/list", serve(cloud, "goods/list", P, [&](const httplib::Request& request) {
    payer(cloud, request);
    // The result is not used; the call refuses a body that is not a JSON object.
    request_body(request);
    Json list = Json::array();
    for (const auto& item : goods_catalogue()) {
      list.push_back({{"goods_uuid", item["goods_uuid"]}, {"name", item["name"]}, {"amount", item["amount"]},
                      {"num", item["num"]}});
    }
    return list;
  }));

  server.Post("/payment/order/create", serve(cloud, "order/create", P, [&](const httplib::Request& request) {
    Json account = payer(cloud, request);
    Json body = request_body(request);
    const Json* goods = nullptr;
    for (const auto& item : goods_catalogue()) {
      // A request without "goods_uuid" compares as null, matches no entry and is refused below.
      if (item["goods_uuid"] == body.value("goods_uuid", Json())) goods = &item;
    }
    if (!goods) throw Refusal(400, "GOODS_UNKNOWN", "商品不存在");
    double created = now();
    // The order number is "DL", 14 digits of China time and a random hex tail, which fits the
    // DL[0-9a-f]+ pattern of the pay page. The digits and their terminator take 15 of the 16
    // bytes.
    std::time_t t = static_cast<std::time_t>(created) + 8 * 3600;
    std::tm parts{};
    gmtime_r(&t, &parts);
    char stamp[16];
    std::strftime(stamp, sizeof stamp, "%Y%m%d%H%M%S", &parts);
    std::string sn = "DL" + std::string(stamp) + random_hex(4);
    std::string deadline = china_time(created + ORDER_SECONDS);
    std::string qr = qr_png_data_url(cloud.auth_url + "/payment/pay/" + sn);
    // Price and points are copied into the order, so crediting needs no look at the catalogue.
    // expires_at is cut to whole seconds to agree with pay_end_time, which shows none: 1000.7 +
    // 900 is stored as 1900.
    cloud.store.put("order", sn,
                    {{"user_id", account["user_id"]}, {"goods_uuid", (*goods)["goods_uuid"]},
                     {"amount", (*goods)["amount"]}, {"points", (*goods)["num"]},
                     {"is_unlimited", (*goods)["is_unlimited"]}, {"created_at", created},
                     {"expires_at", static_cast<double>(static_cast<long long>(created + ORDER_SECONDS))},
                     {"pay_end_time", deadline}, {"paid", false}, {"credited", false}});
    log("order " + sn + " created for user " + std::to_string(account["user_id"].get<long long>()));
    return Json{{"sn", sn}, {"qr_code", qr}, {"pay_end_time", deadline}, {"amount", (*goods)["amount"]}};
  }));

  server.Post("/payment/order/info", serve(cloud, "order/info", P, [&](const httplib::Request& request) {
    Json account = payer(cloud, request);
    Json body = request_body(request);
    Json sn = body.value("sn", Json());
    // Checked before get<std::string>, whose exception would give the general bad-request reply
    // instead of ORDER_UNKNOWN.
    if (!sn.is_string()) throw Refusal(400, "ORDER_UNKNOWN", "订单不存在");
    // Settling first lets this same reply show an order whose delay has just passed as paid.
    Json order = settle(cloud, sn.get<std::string>());
    // Another user's order gets the same answer as one that does not exist.
    if (order.is_null() || order["user_id"] != account["user_id"]) throw Refusal(404, "ORDER_UNKNOWN", "订单不存在");
    // The paid flag is tested first, so a paid order stays PAID after its deadline.
    int status = order["paid"] == true ? PAID : now() > order["expires_at"].get<double>() ? EXPIRED : WAITING;
    return Json{{"sn", sn}, {"payment_status", status}, {"amount", order["amount"]}, {"goods_uuid", order["goods_uuid"]}};
  }));

  // What the phone opens when it scans the order's code: the order counts as paid.
  server.Get(R"(/payment/pay/(DL[0-9a-f]+))", [&](const httplib::Request& request, httplib::Response& response) {
    // Registered without serve, so this page takes no fault, writes no journal entry and asks for
    // no login; the order number in the path is all it goes by.
    std::string sn = request.matches[1];
    auto order = cloud.store.update("order", sn, [](std::optional<Json>& record) {
      if (!record || now() > (*record)["expires_at"].get<double>()) return false;
      (*record)["paid"] = true;
      return true;
    });
    // Opening the page twice calls this again, and the credited flag keeps it to a single credit.
    if (order && (*order)["paid"] == true) credit_order(cloud, sn);
    bool paid = order && (*order)["paid"] == true;
    response.status = paid ? 200 : 404;
    response.set_content(paid ? "<html><meta charset=utf-8><body>支付成功</body></html>"
                              : "<html><meta charset=utf-8><body>订单不存在或已过期</body></html>",
                         "text/html; charset=utf-8");
  });
}

}  // namespace dubloom::cloud
