// The user centre: sign-in by QR code and by SMS code, each ending in a login token.
#include "accounts.hpp"
#include "http.hpp"

#include "common/digest.hpp"

#include <openssl/rand.h>

#include <regex>

namespace dubloom::cloud {

namespace {

constexpr double CODE_SECONDS = 300.0;  // lifetime of a QR code and of an SMS code

// An 11-character number keeps its first three and last four characters: 13800001234 becomes
// 138****1234. Any other length is hidden entirely.
std::string masked(const std::string& phone) {
  return phone.size() == 11 ? phone.substr(0, 3) + "****" + phone.substr(7) : "***";
}

// Checking the type as well as the presence turns a malformed field into a 400 refusal instead of
// a JSON type error.
std::string text_field(const Json& body, const char* name) {
  if (!body.contains(name) || !body[name].is_string()) throw Refusal(400, "BAD_REQUEST", std::string("缺少参数 ") + name);
  return body[name].get<std::string>();
}

}  // namespace

// Returns the account with this number, or creates and stores one, so a first sign-in also
// registers the user.
Json account_for_phone(Cloud& cloud, const std::string& phone) {
  // Search and insert share one hold of the store's lock, so two simultaneous sign-ins with a new
  // number cannot both create an account. list() and put() lock again inside, which the recursive
  // mutex permits.
  return cloud.store.locked([&] {
    for (auto& [id, account] : cloud.store.list("account")) {
      if (account["phone_number"] == phone) return account;
    }
    // The first account gets 10001; with two already stored the next gets 10003.
    long long user_id = 10001 + static_cast<long long>(cloud.store.list("account").size());
    Json account = {{"user_id", user_id},
                    {"nickname", "用户" + phone.substr(phone.size() >= 4 ? phone.size() - 4 : 0)},
                    {"phone", masked(phone)},
                    {"phone_number", phone},
                    {"points", cloud.settings.initial_points},
                    {"is_unlimited", false}};
    cloud.store.put("account", std::to_string(user_id), account);
    return account;
  });
}

// The store holds the token only as its SHA-256 digest, used as the record id. The plain token
// exists just in the return value and cannot be read back later.
std::string issue_token(Cloud& cloud, const Json& account) {
  std::string token = random_hex(32);
  cloud.store.put("token", sha256_hex(token), {{"user_id", account["user_id"]}, {"created_at", now()}});
  return token;
}

void user_centre_routes(Cloud& cloud, httplib::Server& server) {
  const Protocol U = Protocol::user_centre;

  server.Post("/ucenter/login/wx/code", serve(cloud, "wx/code", U, [&](const httplib::Request& request) {
    Json body = request_body(request);
    if (body.value("src", Json()) != 2) throw Refusal(400, "BAD_REQUEST", "登录来源无效");
    std::string code = random_hex(16);
    // The phone is fixed when the code is made; confirming the code later signs in as that number.
    cloud.store.put("qr", code, {{"created_at", now()}, {"scanned", false}, {"phone", DEFAULT_PHONE}, {"used", false}});
    std::string link = cloud.auth_url + "/ucenter/qr/" + code;
    return Json{{"code", code}, {"qrcode", link}, {"qr_code", link}, {"expire_seconds", CODE_SECONDS}};
  }));

  // What the phone opens when it scans the code: the code counts as scanned.
  server.Get(R"(/ucenter/qr/([0-9a-f]{32}))", [&](const httplib::Request& request, httplib::Response& response) {
    std::string code = request.matches[1];
    auto qr = cloud.store.update("qr", code, [](std::optional<Json>& record) {
      // Returning false for an absent record writes nothing, and update() then returns nullopt,
      // which becomes the 404 below.
      if (!record) return false;
      (*record)["scanned"] = true;
      return true;
    });
    response.set_content(qr ? "<html><meta charset=utf-8><body>已扫码，请回到 DubLoom 窗口</body></html>"
                            : "<html><meta charset=utf-8><body>二维码不存在</body></html>",
                         "text/html; charset=utf-8");
    response.status = qr ? 200 : 404;
  });

  // Answers "waiting" until the code counts as scanned, then "confirmed" with a token, once per
  // code.
  server.Post("/ucenter/login/wx/code/auth", serve(cloud, "wx/code/auth", U, [&](const httplib::Request& request) {
    std::string code = text_field(request_body(request), "code");
    Json out = Json::object();
    std::optional<std::string> phone;
    // Checking the code and marking it used happen in one transaction, so two concurrent polls
    // cannot both be confirmed. A Refusal thrown inside rolls back and leaves update() unchanged.
    cloud.store.update("qr", code, [&](std::optional<Json>& qr) {
      if (!qr) throw Refusal(400, "QR_UNKNOWN", "二维码不存在，请刷新二维码");
      double age = now() - (*qr)["created_at"].get<double>();
      if ((*qr)["used"] == true) throw Refusal(400, "QR_USED", "二维码已使用，请刷新二维码");
      if (age > CODE_SECONDS) throw Refusal(400, "QR_EXPIRED", "二维码已过期，请刷新二维码");
      // Besides a real scan, age alone can count: with qr_scan_seconds at 3, a code three seconds
      // old is scanned. A negative setting turns this off.
      bool scanned = (*qr)["scanned"] == true ||
                     (cloud.settings.qr_scan_seconds >= 0 && age >= cloud.settings.qr_scan_seconds);
      if (!scanned) {
        out = {{"status", "waiting"}};
        return false;
      }
      (*qr)["used"] = true;
      phone = (*qr)["phone"].get<std::string>();
      return true;
    });
    // phone is set only by the call that used up the code, so no other call gets here.
    if (phone) {
      Json account = account_for_phone(cloud, *phone);
      out = {{"status", "confirmed"}, {"token", issue_token(cloud, account)}};
      log("QR sign-in of user " + std::to_string(account["user_id"].get<long long>()));
    }
    return out;
  }));

  server.Post("/ucenter/login/sms/send/code", serve(cloud, "sms/send/code", U, [&](const httplib::Request& request) {
    Json body = request_body(request);
    std::string phone = text_field(body, "phone");
    // regex_match tests the whole string: 11 digits starting with 13 to 19.
    if (!std::regex_match(phone, std::regex("1[3-9][0-9]{9}"))) throw Refusal(400, "BAD_PHONE", "手机号格式不正确");
    // The captcha is checked for presence only: its values cannot be verified here.
    const Json captcha = body.value("captcha", Json());
    if (!captcha.is_object() || !captcha.contains("ticket") || !captcha["ticket"].is_string() ||
        !captcha.contains("rand_str") || !captcha["rand_str"].is_string()) {
      throw Refusal(400, "CAPTCHA_REQUIRED", "请先完成人机验证");
    }
    unsigned char raw[4];
    RAND_bytes(raw, sizeof raw);
    // The remainder lies in 0 to 999999 and is padded to six digits, so 42 becomes 000042.
    unsigned value = (raw[0] << 24 | raw[1] << 16 | raw[2] << 8 | raw[3]) % 1000000u;
    char code[8];
    std::snprintf(code, sizeof code, "%06u", value);
    // Keyed by phone, a new code replaces the previous one and, with it, its count of attempts.
    cloud.store.put("sms", phone, {{"code", code}, {"created_at", now()}});
    log(std::string("SMS code for ") + phone + ": " + code);
    return Json{{"sent", true}, {"expire_seconds", CODE_SECONDS}};
  }));

  server.Post("/ucenter/login/sms/code/auth", serve(cloud, "sms/code/auth", U, [&](const httplib::Request& request) {
    Json body = request_body(request);
    std::string phone = text_field(body, "phone");
    std::string code = text_field(body, "code");
    bool accepted = false;
    cloud.store.update("sms", phone, [&](std::optional<Json>& sent) {
      if (!sent) return false;
      bool fresh = now() - (*sent)["created_at"].get<double>() <= CODE_SECONDS;
      // Decided before the attempt limit is applied, so a correct fifth guess still succeeds.
      // After it, created_at is 0, the code looks long expired and further guesses fail.
      accepted = fresh && (*sent)["code"] == code;
      int attempts = sent->value("attempts", 0) + 1;
      (*sent)["attempts"] = attempts;
      if (attempts >= 5) (*sent)["created_at"] = 0.0;  // too many guesses: the code is spent
      // Saved for wrong guesses too; otherwise the count would never grow.
      return true;
    });
    if (!accepted) throw Refusal(400, "SMS_CODE_INVALID", "验证码错误或已过期");
    cloud.store.remove("sms", phone);
    Json account = account_for_phone(cloud, phone);
    log("SMS sign-in of user " + std::to_string(account["user_id"].get<long long>()));
    return Json{{"token", issue_token(cloud, account)}};
  }));
}

}  // namespace dubloom::cloud
