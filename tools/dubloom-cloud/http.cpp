/*
 * Turns what a handler returns or throws into a reply in the shape of the chosen service, after
 * looking up the fault set for the request's kind. The callback built by serve takes the fault
 * first, answers "error", "not_json" and "malformed" without running the handler, and otherwise
 * maps the handler's exceptions to refusals. Outcomes outside the admin protocol go into the
 * journal. send_with_fault then plays out delays, stalls and cut connections while the reply is
 * sent.
 */
#include "http.hpp"

#include "common/error.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <memory>
#include <thread>

namespace dubloom::cloud {

namespace {

Json success(Protocol protocol, Json data) {
  switch (protocol) {
    case Protocol::business: return {{"code", "OK"}, {"message", ""}, {"data", std::move(data)}};
    case Protocol::user_centre:
    case Protocol::payment: return {{"code", 0}, {"msg", ""}, {"data", std::move(data)}};
    case Protocol::admin: break;
  }
  return {{"ok", true}, {"data", std::move(data)}};
}

// The user centre and payment shapes carry the number 1 for each refusal and put the text code in
// "error": GOODS_UNKNOWN from payment becomes {"code": 1, "error": "GOODS_UNKNOWN", …}.
Json refusal(Protocol protocol, const std::string& code, const std::string& message) {
  switch (protocol) {
    case Protocol::business: return {{"code", code}, {"message", message}, {"data", nullptr}};
    case Protocol::user_centre:
    case Protocol::payment: return {{"code", 1}, {"msg", message}, {"error", code}, {"data", nullptr}};
    case Protocol::admin: break;
  }
  return {{"ok", false}, {"code", code}, {"message", message}};
}

// Sleeps in short slices so that a stopping server is not held up for long.
void pause(double seconds, const httplib::DataSink& sink) {
  auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  // The wait also ends once the sink can no longer be written to, so a client that has gone does
  // not hold the thread for the whole delay.
  while (std::chrono::steady_clock::now() < until && sink.is_writable()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace

std::string header(const httplib::Request& request, const char* name) {
  return request.has_header(name) ? request.get_header_value(name) : std::string();
}

Json request_body(const httplib::Request& request) {
  // An empty body counts as {}, so routes without required fields accept a request that sends
  // none. What is returned is an object in each case, which callers need because value() throws on
  // other JSON types.
  if (request.body.empty()) return Json::object();
  Json body;
  try {
    body = parse(request.body);
  } catch (const nlohmann::json::exception&) {
    throw Refusal(400, "BAD_REQUEST", "请求体不是有效的 JSON");
  }
  if (!body.is_object()) throw Refusal(400, "BAD_REQUEST", "请求体必须是 JSON 对象");
  return body;
}

double now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string china_time(double seconds) {
  // Shifting by 8 hours and formatting as UTC gives China time whatever the machine's time zone.
  // The fraction is dropped: 0.9 gives "1970-01-01 08:00:00".
  std::time_t t = static_cast<std::time_t>(seconds) + 8 * 3600;
  std::tm parts{};
  gmtime_r(&t, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &parts);
  return text;
}

void log(const std::string& line) {
  std::time_t t = std::time(nullptr);
  std::tm parts{};
  gmtime_r(&t, &parts);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &parts);
  std::fprintf(stderr, "%s dubloom-cloud: %s\n", stamp, line.c_str());
}

void send_with_fault(httplib::Response& response, int status, std::string body, const std::string& type,
                     const Fault* fault) {
  response.status = status;
  if (!fault || fault->action == "error" || fault->action == "slow") {
    if (fault && fault->action == "slow") {
      // A slow answer blocks here before anything is sent, while a stall below lets the status and
      // headers out first.
      std::this_thread::sleep_for(std::chrono::duration<double>(fault->delay_seconds));
    }
    response.set_content(std::move(body), type);
    return;
  }
  // The provider runs after this function has returned, so it shares ownership of the body and
  // holds copies of the delay and the drop flag. It must not keep the fault pointer, whose target
  // belongs to the caller.
  auto shared = std::make_shared<std::string>(std::move(body));
  const double delay = fault->delay_seconds;
  const bool drop = fault->action == "drop";
  response.set_content_provider(
      shared->size(), type, [shared, delay, drop](std::size_t offset, std::size_t, httplib::DataSink& sink) {
        // Of a 100-byte body the first call writes 50 bytes; the next comes with offset 50 and
        // returns false, which ends the transfer short of the announced length.
        if (drop) {
          // Half the answer, then the connection is closed.
          if (offset == 0) return sink.write(shared->data(), shared->size() / 2);
          return false;
        }
        pause(delay, sink);  // the status and headers are out, the body waits
        return sink.write(shared->data() + offset, shared->size() - offset);
      });
}

httplib::Server::Handler serve(Cloud& cloud, std::string kind, Protocol protocol, Handler handler) {
  // The callback holds cloud by reference, so the Cloud must outlive the server the route is
  // registered on.
  return [&cloud, kind = std::move(kind), protocol, handler = std::move(handler)](const httplib::Request& request,
                                                                                  httplib::Response& response) {
    // Taking the fault counts it as used, so this happens once per request. Admin requests take
    // none, which keeps the interface that sets and clears faults reachable.
    std::optional<Fault> fault = protocol == Protocol::admin ? std::nullopt : cloud.faults.take(kind);
    auto note = [&](int status) {
      if (protocol == Protocol::admin) return;
      Json entry = {{"kind", kind}, {"status", status}};
      try {
        // The body is parsed again just to find "artifact"; one that does not parse is still
        // journaled, without that field.
        const Json body = request.body.empty() ? Json() : parse(request.body);
        if (body.is_object() && body.contains("artifact")) entry["artifact"] = body["artifact"];
      } catch (const nlohmann::json::exception&) {
      }
      cloud.journal.add(std::move(entry));
    };
    if (fault && fault->action == "error") {
      response.status = fault->status;
      response.set_content(dump(refusal(protocol, fault->code, fault->message)), "application/json");
      note(fault->status);
      return;
    }
    if (fault && fault->action == "not_json") {
      // A fault status below 400 is replaced by 502 so that the page arrives as an error: 200
      // becomes 502, 503 stays.
      response.status = fault->status >= 400 ? fault->status : 502;
      response.set_content("<html><body><h1>502 Bad Gateway</h1></body></html>", "text/html");
      note(response.status);
      return;
    }
    if (fault && fault->action == "malformed") {
      response.status = 200;
      response.set_content(R"(["not", "the", "reply", "object"])", "application/json");
      note(200);
      return;
    }
    int status = 200;
    Json reply;
    try {
      // The specific exceptions are caught before std::exception, the base of the JSON library's
      // own, which would otherwise turn a bad field into a 500.
      reply = success(protocol, handler(request));
    } catch (const Refusal& refused) {
      status = refused.status;
      reply = refusal(protocol, refused.code, refused.what());
    } catch (const ClientError& error) {
      status = 400;
      reply = refusal(protocol, "BAD_REQUEST", error.message());
    } catch (const nlohmann::json::exception&) {
      // A field of the wrong type or a missing one in the request.
      status = 400;
      reply = refusal(protocol, "BAD_REQUEST", "请求字段缺失或类型错误");
    } catch (const std::exception& error) {
      // The exception's text goes to the log only; the client gets a general message.
      log(kind + " failed: " + error.what());
      status = 500;
      reply = refusal(protocol, "INTERNAL_ERROR", "服务内部错误");
    }
    // A dropped answer never reached the client as a reply: status 0.
    note(fault && fault->action == "drop" ? 0 : status);
    // The handler has already run, so its effects remain even when the answer is then dropped or
    // stalled.
    send_with_fault(response, status, dump(reply), "application/json", fault ? &*fault : nullptr);
  };
}

}  // namespace dubloom::cloud
