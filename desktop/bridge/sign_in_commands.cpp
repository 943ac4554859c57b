// Sign-in by QR code or SMS code through the user centre, and sign-out.
#include "bridge/bridge.hpp"
#include "bridge/commands.hpp"

namespace dubloom::bridge {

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

}  // namespace

Json Bridge::qr_login() {
  Json body;
  body["src"] = 2;
  const Json reply = api()->auth("/ucenter/login/wx/code", body);
  {
    std::lock_guard<std::mutex> guard(state_lock_);
    // Replaces the previous code even when the link below turns out unusable. A reply without a
    // code stores null, which makes poll_login answer waiting without a request.
    _login_code = reply.is_object() && reply.contains("code") ? reply["code"] : Json(nullptr);
  }
  Json link = reply.is_object() ? reply.value("qrcode", Json()) : Json();
  // The link is taken from "qrcode", and from "qr_code" only when the first is absent, null or
  // empty.
  if (link.is_null() || (link.is_string() && link.get_ref<const std::string&>().empty()))
    link = reply.is_object() ? reply.value("qr_code", Json()) : Json();
  if (!link.is_string() || link.get_ref<const std::string&>().rfind("https://", 0) != 0)
    throw ClientError(QR_UNAVAILABLE);
  Json out;
  out["url"] = link;
  return out;
}

// One poll of the pending QR code, copied first so that state_lock_ is not held during the
// request. A reply without a token means the user has not confirmed yet; with one, the sign-in is
// completed through _login.
Json Bridge::poll_login() {
  Json code;
  {
    std::lock_guard<std::mutex> guard(state_lock_);
    code = _login_code;
  }
  Json waiting;
  waiting["waiting"] = true;
  if (!pending(code)) return waiting;
  Json body;
  body["code"] = code;
  const auto token = text_member(api()->auth("/ucenter/login/wx/code/auth", body), "token");
  if (!token) return waiting;
  return _login(*token);
}

// The captcha values travel in a nested object, and the service's reply is returned unchanged.
Json Bridge::send_sms(const Json& phone, const Json& ticket, const Json& randstr) {
  Json body;
  body["phone"] = phone;
  body["captcha"]["ticket"] = ticket;
  body["captcha"]["rand_str"] = randstr;
  return api()->auth("/ucenter/login/sms/send/code", body);
}

Json Bridge::sms_login(const Json& phone, const Json& code) {
  Json body;
  body["phone"] = phone;
  body["code"] = code;
  const auto token = text_member(api()->auth("/ucenter/login/sms/code/auth", body), "token");
  // Unlike the QR poll, a missing token is an error here, since there is nothing further to wait
  // for.
  if (!token) throw ClientError(SMS_FAILED);
  return _login(*token);
}

Json Bridge::_login(const std::string& token) {
  // The whole sign-in holds the bridge lock, so that no job can start between the test for a
  // running one and the reset that empties the job records.
  std::lock_guard<std::recursive_mutex> lock(_lock);
  if (any_job_running()) throw ClientError(SIGN_IN_WAIT);
  // The new client shares the current transport but stays local until the account has been read,
  // so a failure up to that point leaves the existing sign-in in place.
  auto client = std::make_shared<api::API>(token, api()->transport());
  Json profile;
  try {
    profile = client->call("GET", "/v1/user/profile");
  } catch (const ClientError& e) {
    // The original error code is kept, so callers can still tell the causes apart.
    throw ClientError(ACCOUNT_FAILED + e.message(), e.code());
  }
  // The account names the user's folder; without its id the sign-in is of no use.
  const Json user_id = profile.is_object() ? profile.value("user_id", Json()) : Json();
  if (!user_id.is_string() && !user_id.is_number())
    throw ClientError(std::string(ACCOUNT_FAILED) + "账户信息缺少用户标识", "INVALID_RESPONSE");
  // Saved before the reset: if storing the token throws, the bridge still has its former client
  // and profile.
  _session->save(token);
  // The profile is copied here because it is moved into the reply below; moving it already at this
  // point would return an empty one.
  reset_user_state(std::move(client), profile);
  Json out;
  out["waiting"] = false;
  out["profile"] = std::move(profile);
  return out;
}

Json Bridge::logout() {
  std::lock_guard<std::recursive_mutex> lock(_lock);
  if (any_job_running()) throw ClientError(SIGN_OUT_WAIT);
  // Automation goes off first, so it is already stopped if clearing the session below throws.
  switch_automation_off();
  {
    std::lock_guard<std::mutex> guard(state_lock_);
    _materials.clear();
    _saved.clear();
  }
  _session->clear();
  // The signed-out state is a client with an empty token and a null profile. The transport is
  // taken from the old client before the reset replaces it.
  reset_user_state(std::make_shared<api::API>(std::string(), api()->transport()), nullptr);
  return nullptr;
}

namespace commands {
Json qr_login(Bridge& bridge, const Json&) { return bridge.qr_login(); }
Json poll_login(Bridge& bridge, const Json&) { return bridge.poll_login(); }
Json send_sms(Bridge& bridge, const Json& args) { return bridge.send_sms(args[0], args[1], args[2]); }
Json sms_login(Bridge& bridge, const Json& args) { return bridge.sms_login(args[0], args[1]); }
Json logout(Bridge& bridge, const Json&) { return bridge.logout(); }
}  // namespace commands

}  // namespace dubloom::bridge
