// Sign-in by QR code or SMS code through the user centre, and sign-out.
#include "bridge/bridge.hpp"
#include "bridge/commands.hpp"

namespace dubloom::bridge::commands {

namespace {

const char* const QR_UNAVAILABLE = "登录二维码暂不可用";
const char* const SMS_FAILED = "验证码登录失败";
const char* const SIGN_IN_WAIT = "请等待本地操作结束后重新登录";
const char* const SIGN_OUT_WAIT = "请等待本地文件处理完成后退出登录";
// A prefix: the reason is appended to it.
const char* const ACCOUNT_FAILED = "用户中心登录成功，但业务账户加载失败：";

// The reply's non-empty text member, or nothing.
std::optional<std::string> text_member(const Json& reply, const char* name) {
  if (!reply.is_object()) return std::nullopt;
  auto it = reply.find(name);
  if (it == reply.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return std::nullopt;
  return it->get<std::string>();
}

// Null and the empty string mean that no QR code is waiting; a value of another type counts as
// pending.
bool pending(const Json& code) {
  return !code.is_null() && !(code.is_string() && code.get_ref<const std::string&>().empty());
}

// What a sign-in and a sign-out both reset: automation off, the per-user maps and the job
// records emptied, the client and the profile replaced, the pending QR code cleared, and a
// new payment session for the new client. Under the bridge lock.
void reset_user(Context& context, std::shared_ptr<api::API> client, Json profile) {
  context.automation.switch_off();
  context.jobs.clear();
  context.user.reset(std::move(client), std::move(profile));
}

// Proves the token by reading the account, stores it in the vault and starts the bridge
// afresh for the new user: {"waiting": false, "profile"}.
Json sign_in(Context& context, const std::string& token) {
  // The whole sign-in holds the bridge lock, so that no job can start between the test for a
  // running one and the reset that empties the job records.
  std::lock_guard<std::recursive_mutex> lock(context.lock);
  if (context.jobs.any_running()) throw ClientError(SIGN_IN_WAIT);
  auto client = std::make_shared<api::API>(token, context.user.api()->transport());
  Json profile;
  try {
    profile = client->profile();
  } catch (const ClientError& e) {
    throw ClientError(ACCOUNT_FAILED + e.message(), e.code());
  }
  // The account names the user's folder; without its id the sign-in is of no use.
  const Json user_id = profile.is_object() ? profile.value("user_id", Json()) : Json();
  if (!user_id.is_string() && !user_id.is_number())
    throw ClientError(std::string(ACCOUNT_FAILED) + "账户信息缺少用户标识", "INVALID_RESPONSE");
  context.session.save(token);
  reset_user(context, std::move(client), profile);
  Json out;
  out["waiting"] = false;
  out["profile"] = std::move(profile);
  return out;
}

}  // namespace

Json qr_login(Context& context, const Json&) {
  Json body;
  body["src"] = 2;
  const Json reply = context.user.api()->qr_code(body);
  context.user.set_login_code(reply.is_object() && reply.contains("code") ? reply["code"] : Json(nullptr));
  Json link = reply.is_object() ? reply.value("qrcode", Json()) : Json();
  if (link.is_null() || (link.is_string() && link.get_ref<const std::string&>().empty()))
    link = reply.is_object() ? reply.value("qr_code", Json()) : Json();
  if (!link.is_string() || link.get_ref<const std::string&>().rfind("https://", 0) != 0)
    throw ClientError(QR_UNAVAILABLE);
  Json out;
  out["url"] = link;
  return out;
}

Json poll_login(Context& context, const Json&) {
  const Json code = context.user.login_code();
  Json waiting;
  waiting["waiting"] = true;
  if (!pending(code)) return waiting;
  Json body;
  body["code"] = code;
  const auto token = text_member(context.user.api()->qr_code_auth(body), "token");
  if (!token) return waiting;
  return sign_in(context, *token);
}

Json send_sms(Context& context, const Json& args) {
  Json body;
  body["phone"] = args[0];
  body["captcha"]["ticket"] = args[1];
  body["captcha"]["rand_str"] = args[2];
  return context.user.api()->send_sms_code(body);
}

Json sms_login(Context& context, const Json& args) {
  Json body;
  body["phone"] = args[0];
  body["code"] = args[1];
  const auto token = text_member(context.user.api()->sms_code_auth(body), "token");
  if (!token) throw ClientError(SMS_FAILED);
  return sign_in(context, *token);
}

Json logout(Context& context, const Json&) {
  std::lock_guard<std::recursive_mutex> lock(context.lock);
  if (context.jobs.any_running()) throw ClientError(SIGN_OUT_WAIT);
  context.automation.switch_off();
  context.user.forget_results();
  context.session.clear();
  reset_user(context, std::make_shared<api::API>(std::string(), context.user.api()->transport()), nullptr);
  return nullptr;
}

}  // namespace dubloom::bridge::commands
