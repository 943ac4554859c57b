/*
 * Turns the client's named operations into HTTP exchanges with three services and reduces each
 * reply to its "data" member or a ClientError. The thin named methods feed call() or auth(), the
 * per-step ones through child_call(); these two and payment() build a request, hand it to
 * exchange(), which sets the limits, sends it and has _response() check its shape, and then apply
 * their service's own success rule. Two things are shared between threads, each behind its own
 * mutex: the process-wide default transport and a client's token. The base URLs, transport and
 * trust anchor are fixed when a client is constructed.
 */
#include "api/api.hpp"

#include "api/http.hpp"
#include "common/identifier.hpp"
#include "platform/environment.hpp"

#include <cstdlib>
#include <utility>

namespace dubloom::api {

// These const objects have external linkage only because the included header declares them extern.
// They are constant-initialised, so an API or Transport built during static initialisation can
// already read them.
const char* const DEFAULT_API_URL = "https://api.dubloom.cn";
const char* const DEFAULT_AUTH_URL = "https://user.dubloom.cn";
const char* const PAYMENT_URL = "https://pay.dubloom.cn";

namespace {

// Guards the object behind default_transport_slot(); hold it for as long as the returned reference
// is in use.
std::mutex default_transport_mutex;

// The static is built on first use, with the defaults of Transport, so it doesn't depend on the
// initialisation order of other globals.
Transport& default_transport_slot() {
  static Transport transport;
  return transport;
}

std::string without_trailing_slashes(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

std::string environment_or(const char* name, const char* fallback) {
  return without_trailing_slashes(platform::environment(name).value_or(fallback));
}

// The JSON values a reply treats as "absent or empty": null, false, 0, "", [] and {}.
bool is_empty(const Json& value) {
  if (value.is_null()) return true;
  if (value.is_boolean()) return !value.get<bool>();
  if (value.is_number_integer()) return value.get<long long>() == 0;
  if (value.is_number_unsigned()) return value.get<unsigned long long>() == 0;
  if (value.is_number_float()) return value.get<double>() == 0.0;
  if (value.is_string()) return value.get_ref<const std::string&>().empty();
  if (value.is_array() || value.is_object()) return value.empty();
  return false;
}

// A reply member as text, or the fallback when it is absent or empty.
std::string text_or(const Json& reply, const char* member, const char* fallback) {
  // Text comes back without quotes, while another non-empty value is serialised: "msg": 42 gives
  // "42", and "msg": "" gives the fallback.
  auto it = reply.find(member);
  if (it == reply.end() || is_empty(*it)) return fallback;
  if (it->is_string()) return it->get<std::string>();
  return dump(*it);
}

// The HTTP status travels with the payload because _response() doesn't judge it; each caller
// combines it with "code" under its own service's rule.
struct Answer {
  long status;
  Json payload;  // a JSON object with "code"
};

// Sends the request once with the given limits and trust anchor and validates the reply; a
// transport failure becomes `offline`.
Answer exchange(HttpRequest& request, const Transport& transport, long stall_seconds, const std::string& ca_file,
                const ClientError& offline) {
  // Overwrites these three fields of the caller's request, so values set there earlier have no
  // effect.
  request.connect_timeout_ms = transport.connect_timeout_ms;
  request.stall_seconds = stall_seconds;
  request.ca_file = ca_file;
  Reply reply;
  // Only TransportError is translated. The std::invalid_argument that perform() throws for a
  // control character in a header, such as a line break in the token, leaves here unchanged.
  try {
    reply = perform(request);
  } catch (const TransportError& e) {
    // What the transport said goes with the failure, for the diagnostic log.
    throw ClientError(offline.message(), offline.code(), std::string("TransportError: ") + e.what());
  }
  // Outside the try block, so a malformed reply keeps its INVALID_RESPONSE code instead of being
  // reported as offline. The URL passed on is the one requested, even after a redirect.
  return {reply.status, API::_response(reply, request.url)};
}

// The success rule of the user centre and the payment centre: an HTTP status below 400 and a
// "code" that is the number 0. Otherwise fails with "msg" or the fallback, and the code.
void require_code_zero(const Answer& answer, const char* fallback, const char* error_code) {
  // operator[] on a const object needs the key to exist; _response() has already refused payloads
  // without "code".
  const Json& code = answer.payload["code"];
  // Both halves must hold: HTTP 500 with code 0 fails, and so does HTTP 200 with code "0", which
  // is a string and not a number.
  if (answer.status >= 400 || !code.is_number() || code != 0) {
    throw ClientError(text_or(answer.payload, "msg", fallback), error_code);
  }
}

// A missing "data" and an explicit null look the same to the caller.
Json data_or_null(const Json& payload) {
  auto it = payload.find("data");
  return it == payload.end() ? Json(nullptr) : *it;
}

}  // namespace

// Takes a copy of the default, so a later set_default_transport() affects only clients made after
// it.
API::API(std::string token) : API(std::move(token), default_transport()) {}

API::API(std::string token, Transport transport)
    : base_(environment_or("DUBLOOM_API_URL", DEFAULT_API_URL)),
      auth_base_(environment_or("DUBLOOM_AUTH_URL", DEFAULT_AUTH_URL)),
      transport_(std::move(transport)),
      ca_file_(ca_file_from_environment()),
      token_(std::move(token)) {
  // The payment address comes from the Transport and not through environment_or(), so its trailing
  // slashes are removed here.
  transport_.payment_base = without_trailing_slashes(transport_.payment_base);
}

// Returns a copy made under the lock; a reference would let the caller read the slot while another
// thread replaces it.
Transport API::default_transport() {
  std::lock_guard lock(default_transport_mutex);
  return default_transport_slot();
}

void API::set_default_transport(Transport transport) {
  std::lock_guard lock(default_transport_mutex);
  default_transport_slot() = std::move(transport);
}

// Returned by value for the same reason: the string may be replaced as soon as the lock is
// released.
std::string API::token() const {
  std::lock_guard lock(token_mutex_);
  return token_;
}

void API::set_token(std::string token) {
  std::lock_guard lock(token_mutex_);
  token_ = std::move(token);
}

// Checks the shape only: a JSON object with a "code" of any type. HTTP 404 with
// {"code":"NOT_FOUND"} passes here and is turned into an error by the caller, which can then use
// the service's own message.
Json API::_response(const Reply& reply, const std::string& url) {
  const std::string status = std::to_string(reply.status);
  Json payload;
  try {
    JsonLimits limits;
    limits.max_bytes = MAX_REPLY_BYTES;
    // An oversized reply arrives with an empty body. Throwing the parser's own exception type
    // sends it to the handler below, so it is reported like any other malformed reply.
    if (reply.too_large) throw Json::parse_error::create(101, 0, "reply body too long", nullptr);
    payload = parse(reply.body, limits);
  } catch (const Json::exception&) {
    throw ClientError("接口返回 HTTP " + status + "，响应不是 JSON：" + url + "。请检查服务地址及部署版本。",
                      "INVALID_RESPONSE");
  }
  if (!payload.is_object() || !payload.contains("code")) {
    throw ClientError("接口响应格式不符合约定（HTTP " + status + "）：" + url, "INVALID_RESPONSE");
  }
  return payload;
}

Json API::call(const std::string& method, const std::string& path, const std::string& task_id,
               const std::string& step_id, const Json* data) const {
  const std::string bearer = token();  // read once: another thread may empty it meanwhile
  // Fails before anything is sent, so a signed-out client causes no traffic.
  if (bearer.empty()) throw ClientError("请先登录", "UNAUTHORIZED");
  HttpRequest request;
  request.method = method;
  request.url = base_ + path;
  // An empty id gets a fresh identifier: profile() sends two new ones, while task("7") sends "7"
  // as X-Task-Id and a new X-Child-Id.
  request.headers = {
      {"Authorization", "Bearer " + bearer},
      {"X-Task-Id", task_id.empty() ? fresh_identifier() : task_id},
      {"X-Child-Id", step_id.empty() ? fresh_identifier() : step_id},
      {"Accept", "application/json"},
  };
  // A null pointer and a JSON null both mean no body and no Content-Type; start() relies on this
  // for its bodiless POST.
  if (data && !data->is_null()) {
    request.headers.emplace_back("Content-Type", "application/json");
    request.has_body = true;
    request.body = dump(*data);
  }
  request.follow_redirects = true;
  Answer answer = exchange(request, transport_, transport_.business_read_seconds, ca_file_,
                           ClientError("业务服务连接失败：" + request.url + "。请检查服务是否启动。", "NETWORK_ERROR"));
  // Success here is the string "OK", unlike the number 0 of the other two services. On failure a
  // code that isn't a string is serialised, so 17 becomes the error code "17".
  const Json& code = answer.payload["code"];
  if (answer.status >= 400 || !(code.is_string() && code.get_ref<const std::string&>() == "OK")) {
    // The service's own code passes through as sent.
    throw ClientError(text_or(answer.payload, "message", "服务暂不可用"),
                      code.is_string() ? code.get<std::string>() : dump(code));
  }
  return data_or_null(answer.payload);
}

// Sends no Authorization header and never reads the token, so it works before sign-in.
Json API::auth(const std::string& path, const Json& data) const {
  HttpRequest request;
  request.method = "POST";
  request.url = auth_base_ + path;
  request.headers = {{"X-Platform", "web"}, {"Content-Type", "application/json"}};
  request.has_body = true;
  // Unlike call(), a null argument still sends a body, the empty object.
  request.body = data.is_null() ? "{}" : dump(data);
  request.follow_redirects = true;
  Answer answer = exchange(request, transport_, transport_.short_read_seconds, ca_file_,
                           ClientError("用户中心连接失败，请检查网络后重试", "NETWORK_ERROR"));
  require_code_zero(answer, "登录失败", "LOGIN_ERROR");
  Json result = data_or_null(answer.payload);
  // Replaces null, "", [] and other empty values by {}. Non-empty data is returned whatever its
  // type, so an object isn't guaranteed.
  return is_empty(result) ? Json::object() : result;
}

Json API::payment(const std::string& operation, const Json* data) const {
  // Read once, as in call(), so the value checked is the value sent. It goes into the header as it
  // is, without the "Bearer " prefix.
  const std::string authorization = token();
  if (authorization.empty()) throw ClientError("请先登录", "UNAUTHORIZED");
  // The operation becomes part of the URL, so only these exact names are accepted; the check runs
  // before the request is built.
  if (operation != "goods/list" && operation != "order/create" && operation != "order/info") {
    throw ClientError("不支持的支付操作", "CLIENT_ERROR");
  }
  HttpRequest request;
  request.method = "POST";
  request.url = transport_.payment_base + "/payment/" + operation;
  request.headers = {
      {"Authorization", authorization},
      {"System", "dub_loom"},
      {"X-Platform", "web"},
      {"Accept", "application/json"},
      {"X-Task-Id", fresh_identifier()},
      {"X-Child-Id", fresh_identifier()},
      {"Content-Type", "application/json"},
  };
  request.has_body = true;
  request.body = data && !data->is_null() ? dump(*data) : "{}";
  // A redirect answer is the reply: an order request must never be sent twice.
  request.follow_redirects = false;
  // When the exchange of order/create fails, the client can't tell whether the order was made, so
  // its message warns against paying again. The other two operations get the plain connection
  // message.
  const char* offline = operation == "order/create"
                            ? "下单响应未收到，订单可能已创建。请勿重复支付，稍后再试。"
                            : "支付中心连接失败，请稍后重试";
  Answer answer = exchange(request, transport_, transport_.short_read_seconds, ca_file_,
                           ClientError(offline, "PAYMENT_NETWORK_ERROR"));
  // A redirect is not followed and its status is below 400, so it reaches this check if its body
  // is JSON with a "code"; an HTML body already fails in _response().
  require_code_zero(answer, "支付请求失败", "PAYMENT_ERROR");
  return data_or_null(answer.payload);
}

Json API::profile() const { return call("GET", "/v1/user/profile"); }
Json API::tasks(long long page) const { return call("GET", "/v1/tasks?page=" + std::to_string(page)); }
Json API::workflow() const { return call("GET", "/v1/task-steps"); }
Json API::languages() const { return call("GET", "/v1/languages"); }
Json API::goods() const { return call("GET", "/v1/goods"); }

Json API::create_task(const std::string& task_id, const Json& body) const {
  return call("POST", "/v1/tasks", task_id, "", &body);
}

Json API::delete_task(const std::string& task_id) const { return call("DELETE", "/v1/tasks/" + task_id, task_id); }

Json API::task(const std::string& task_id) const { return call("GET", "/v1/tasks/" + task_id, task_id); }

// The step id travels only in X-Child-Id here; the path names just the task. The same holds for
// set_target_language() and reserve().
Json API::video_info(const std::string& task_id, const std::string& step_id) const {
  return call("GET", "/v1/tasks/" + task_id + "/video-info", task_id, step_id);
}

Json API::set_target_language(const std::string& task_id, const std::string& step_id, const Json& body) const {
  return call("PUT", "/v1/tasks/" + task_id + "/target-language", task_id, step_id, &body);
}

Json API::reserve(const std::string& task_id, const std::string& step_id, const Json& body) const {
  return call("POST", "/v1/tasks/" + task_id + "/reserve", task_id, step_id, &body);
}

// This and the six wrappers after it leave out the method argument, so child_call() uses its
// default, POST.
Json API::upload_credentials(const std::string& task_id, const std::string& step_id, const Json& body) const {
  return child_call(task_id, step_id, "upload-credentials", &body);
}
Json API::upload_complete(const std::string& task_id, const std::string& step_id, const Json& body) const {
  return child_call(task_id, step_id, "upload-complete", &body);
}
Json API::language_samples(const std::string& task_id, const std::string& step_id, const Json& body) const {
  return child_call(task_id, step_id, "language-samples", &body);
}
Json API::material_manifest(const std::string& task_id, const std::string& step_id, const Json& body) const {
  return child_call(task_id, step_id, "material-manifest", &body);
}
Json API::composition_complete(const std::string& task_id, const std::string& step_id, const Json& body) const {
  return child_call(task_id, step_id, "composition-complete", &body);
}
Json API::client_failed(const std::string& task_id, const std::string& step_id, const Json& body) const {
  return child_call(task_id, step_id, "client-failed", &body);
}
Json API::retry(const std::string& task_id, const std::string& step_id, const Json& body) const {
  return child_call(task_id, step_id, "retry", &body);
}

Json API::qr_code(const Json& body) const { return auth("/ucenter/login/wx/code", body); }
Json API::qr_code_auth(const Json& body) const { return auth("/ucenter/login/wx/code/auth", body); }
Json API::send_sms_code(const Json& body) const { return auth("/ucenter/login/sms/send/code", body); }
Json API::sms_code_auth(const Json& body) const { return auth("/ucenter/login/sms/code/auth", body); }

// Both ids appear in the path and in the headers: task "7", step "9" and suffix "retry" give
// /v1/tasks/7/children/9/retry.
Json API::child_call(const std::string& task_id, const std::string& step_id, const std::string& suffix,
                     const Json* data, const std::string& method) const {
  return call(method, "/v1/tasks/" + task_id + "/children/" + step_id + "/" + suffix, task_id, step_id, data);
}

Json API::artifacts(const std::string& task_id, const std::string& step_id) const {
  return child_call(task_id, step_id, "artifacts", nullptr, "GET");
}

Json API::start(const std::string& task_id, const Json& step) const {
  // at() and get() throw a Json exception, not a ClientError, when the step lacks a member or
  // holds a non-string there; nothing has been sent by then. The endpoint picks the path, while
  // child_id goes only into the header.
  const std::string endpoint = step.at("endpoint").get<std::string>();
  const std::string step_id = step.at("child_id").get<std::string>();
  return call("POST", "/v1/tasks/" + task_id + "/steps/" + endpoint, task_id, step_id);
}

}  // namespace dubloom::api
