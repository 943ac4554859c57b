/*
 * Joins the package list of one service with the prices of the payment service, creates payment
 * orders and asks whether they were paid. create builds on catalog and refuses a package not
 * marked available there; it stores an order only after the reply's deadline, order number and QR
 * code have passed the checks above it. status answers only for stored orders and writes the paid
 * flag back, which decides whether create may hand out the same order again. Both hold the lock
 * during their calls to the API; catalog touches no orders and takes no lock.
 */
#include "payment/payment.hpp"

#include <chrono>
#include <cstdint>

namespace dubloom::payment {

namespace {

const char* const UNAVAILABLE_REASON = "商品积分配置不一致，请联系管理员";
const char* const ORDER_MALFORMED = "支付订单或二维码格式异常，请勿重复支付";

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // Counts years from March, so the leap day falls at the end and January and February belong to
  // the year before. 1970-01-01 becomes year 1969: era 4, year 369 of the era, day 306, which
  // makes 4 * 146097 + 135080 - 719468 = 0.
  y -= m <= 2;
  // Subtracting 399 first makes the division round down for negative years, which keeps yoe within
  // 0..399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

bool leap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// Reads 1..max digits (exactly `max` when exact) at pos.
bool digits(const std::string& text, std::size_t& pos, int min_count, int max_count, int& value) {
  // pos is left after the digits taken. A longer run stops at max_count, so its next digit fails
  // at the separator the caller expects.
  int count = 0;
  value = 0;
  while (pos < text.size() && count < max_count && text[pos] >= '0' && text[pos] <= '9') {
    value = value * 10 + (text[pos] - '0');
    ++pos;
    ++count;
  }
  return count >= min_count;
}

bool literal(const std::string& text, std::size_t& pos, char c) {
  if (pos >= text.size() || text[pos] != c) return false;
  ++pos;
  return true;
}

bool order_number_ok(const Json& sn) {
  if (!sn.is_string()) return false;
  const auto& text = sn.get_ref<const std::string&>();
  if (text.empty() || text.size() > 128) return false;
  // unsigned char matters: isalnum is undefined for negative values, which a plain char may hold
  // for bytes above 127.
  for (unsigned char c : text) {
    if (!std::isalnum(c) && c != '_' && c != '-') return false;
  }
  return true;
}

bool qr_code_ok(const Json& qr) {
  if (!qr.is_string()) return false;
  const auto& text = qr.get_ref<const std::string&>();
  if (text.size() > MAX_QR_CODE) return false;  // before looking at the content
  static const std::string prefix = "data:image/png;base64,";
  // At least one character must follow the prefix.
  if (text.size() <= prefix.size() || text.compare(0, prefix.size(), prefix) != 0) return false;
  // Tests the alphabet only, line breaks included; the position of padding and the length are not
  // looked at.
  for (std::size_t i = prefix.size(); i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (!std::isalnum(c) && c != '+' && c != '/' && c != '=' && c != '\r' && c != '\n') return false;
  }
  return true;
}

double now_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Returns a reference into object, so a result taken from a temporary must be copied within the
// same statement, as catalog does.
const Json& member(const Json& object, const char* name) {
  if (!object.is_object() || !object.contains(name)) {
    throw std::runtime_error(std::string("reply without ") + name);
  }
  return object.at(name);
}

}  // namespace

std::optional<double> deadline_seconds(const std::string& text) {
  std::size_t pos = 0;
  int year, month, day, hour, minute, second;
  // Only the year needs its full width, so "2024-1-5 8:00:00" parses too; text left after the
  // seconds makes the whole string fail.
  if (!digits(text, pos, 4, 4, year) || !literal(text, pos, '-') || !digits(text, pos, 1, 2, month) ||
      !literal(text, pos, '-') || !digits(text, pos, 1, 2, day) || !literal(text, pos, ' ') ||
      !digits(text, pos, 1, 2, hour) || !literal(text, pos, ':') || !digits(text, pos, 1, 2, minute) ||
      !literal(text, pos, ':') || !digits(text, pos, 1, 2, second) || pos != text.size()) {
    return std::nullopt;
  }
  static const int month_days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (year < 1 || month < 1 || month > 12 || day < 1) return std::nullopt;
  if (day > month_days[month - 1] + (month == 2 && leap(year) ? 1 : 0)) return std::nullopt;
  if (hour > 23 || minute > 59 || second > 59) return std::nullopt;
  const std::int64_t local = days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
                             hour * 3600 + minute * 60 + second;
  // UTC+8 is eight hours ahead: "1970-01-01 08:00:00" gives 28800 - 28800 = 0.
  return static_cast<double>(local - 8 * 3600);
}

Payment::Payment(std::shared_ptr<api::API> client) : api(std::move(client)) {}

Json Payment::catalog() const {
  Json profile = api->profile();
  const Json benefits = member(api->goods(), "goods");
  const Json points_per_minute = member(api->workflow(), "points_per_minute");
  const Json empty = Json::object();
  const Json offered = api->payment("goods/list", &empty);
  if (!offered.is_array()) throw ClientError("支付商品列表格式异常", "INVALID_RESPONSE");
  if (!benefits.is_array()) throw std::runtime_error("goods is not a list");

  Json goods = Json::array();
  // The result keeps the order of benefits. A package without a price entry or a positive amount
  // is dropped, while one with conflicting points stays visible with available false.
  for (const Json& benefit : benefits) {
    const Json& goods_id = member(benefit, "goods_id");
    const Json& points = member(benefit, "points");
    const Json& unlimited = member(benefit, "is_unlimited");
    const Json* price = nullptr;
    for (auto it = offered.rbegin(); it != offered.rend(); ++it) {  // the later entry wins
      if (it->is_object() && it->contains("goods_uuid") && (*it)["goods_uuid"] == goods_id) {
        price = &*it;
        break;
      }
    }
    if (!price) continue;
    const Json amount = price->value("amount", Json());
    // The unsigned test comes first so that amounts above the signed range are read correctly. A
    // missing, fractional or textual amount fails both tests.
    const bool positive = (amount.is_number_unsigned() && amount.get<std::uint64_t>() > 0) ||
                          (amount.is_number_integer() && amount.get<std::int64_t>() > 0);
    if (!positive) continue;
    // A package of 100 points whose price entry has a num of 120 disagrees, and so does one
    // without num; unlimited packages skip the comparison.
    const bool disagree = !(unlimited == Json(true)) && (!price->contains("num") || (*price)["num"] != points);
    Json entry = benefit;
    entry["amount"] = amount;
    entry["available"] = !disagree;
    entry["reason"] = disagree ? UNAVAILABLE_REASON : "";
    goods.push_back(std::move(entry));
  }
  Json out = Json::object();
  out["profile"] = std::move(profile);
  out["goods"] = std::move(goods);
  out["points_per_minute"] = points_per_minute;
  return out;
}

Json Payment::create(const Json& goods_id) {
  std::lock_guard guard(lock);
  const Json offer = catalog();
  const Json& profile = offer["profile"];
  if (profile.is_object() && profile.value("is_unlimited", Json(false)) == Json(true)) {
    throw ClientError("当前账户已永久免扣积分，无需重复购买");
  }
  // entry points into offer, which must stay alive until the package is copied into the order.
  const Json* entry = nullptr;
  for (const Json& candidate : offer["goods"]) {
    if (candidate["goods_id"] == goods_id) {
      entry = &candidate;
      break;
    }
  }
  if (!entry || !(*entry)["available"].get<bool>()) throw ClientError("该套餐暂不可购买，请刷新商品列表");

  const double now = now_seconds();
  // Asking again for the same package gives back its open order instead of a second one to pay. An
  // order whose deadline equals now counts as expired.
  for (const auto& [sn, order] : orders.items()) {
    if (order["goods"]["goods_id"] == goods_id && !order["paid"].get<bool>() &&
        order["expires_at"].get<double>() > now) {
      return order;
    }
  }

  Json request = Json::object();
  request["goods_uuid"] = goods_id;
  request["redirect_url"] = "";
  const Json reply = api->payment("order/create", &request);
  if (!reply.is_object()) throw ClientError("支付订单响应异常，请勿重复支付", "INVALID_RESPONSE");
  // A missing pay_end_time reads as null and, like a malformed one, yields no deadline. The reply
  // is then refused, since expires_at is what the reuse test above compares.
  const Json end = reply.value("pay_end_time", Json());
  const std::optional<double> expires = end.is_string() ? deadline_seconds(end.get<std::string>()) : std::nullopt;
  if (!expires) throw ClientError("支付订单有效期异常，请勿重复支付", "INVALID_RESPONSE");
  const Json sn = reply.value("sn", Json());
  const Json qr = reply.value("qr_code", Json());
  if (!order_number_ok(sn) || !qr_code_ok(qr)) throw ClientError(ORDER_MALFORMED, "INVALID_RESPONSE");

  Json order = Json::object();
  order["sn"] = sn;
  order["qr_code"] = qr;
  order["pay_end_time"] = end;
  order["expires_at"] = *expires;
  order["goods"] = *entry;
  order["paid"] = false;
  // orders keeps its own copy, so a caller changing the returned record does not affect later
  // calls.
  orders[sn.get<std::string>()] = order;
  return order;
}

Json Payment::status(const Json& sn) {
  std::lock_guard guard(lock);
  if (!sn.is_string() || !orders.contains(sn.get<std::string>())) {
    throw ClientError("请先选择套餐并创建支付订单");
  }
  Json request = Json::object();
  request["sn"] = sn;
  const Json reply = api->payment("order/info", &request);
  // The reply must name the order asked about, or another order's state would be written into this
  // record.
  if (!reply.is_object() || !reply.contains("sn") || reply["sn"] != sn || !reply.contains("payment_status") ||
      !reply["payment_status"].is_number_integer()) {
    throw ClientError("支付状态响应异常", "INVALID_RESPONSE");
  }
  // 10 is the one payment_status taken as paid; another integer stores false.
  const bool paid = reply["payment_status"] == 10;
  orders[sn.get<std::string>()]["paid"] = paid;

  Json out = Json::object();
  out["sn"] = sn;
  out["paid"] = paid;
  out["profile"] = nullptr;
  out["profile_error"] = "";
  // The payment is already recorded at this point, so a failed profile read only fills
  // profile_error and the caller still learns that the order is paid. UNAUTHORIZED is passed on
  // instead.
  if (paid) {
    try {
      out["profile"] = api->profile();
    } catch (const ClientError& error) {
      if (error.code() == "UNAUTHORIZED") throw;
      out["profile_error"] = "支付已成功，账户暂未刷新，请稍后刷新账户。";
    } catch (const std::exception&) {
      out["profile_error"] = "支付已成功，账户暂未刷新，请稍后刷新账户。";
    }
  }
  return out;
}

}  // namespace dubloom::payment
