// A loopback stand-in for the business service: answers each path with a canned reply and
// records the requests it saw.
#pragma once

#include "common/json.hpp"

#include <httplib.h>

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace dubloom::testing {

struct SeenRequest {
  std::string method;
  std::string target;  // path with query
  std::map<std::string, std::string> headers;
  std::string body;
};

class FakeService {
 public:
  struct Canned {
    int status = 200;
    std::string body;
    std::string content_type = "application/json";
    int delay_ms = 0;
  };

  FakeService() {
    server_.set_keep_alive_max_count(1);
    auto handler = [this](const httplib::Request& request, httplib::Response& response) {
      std::string target = request.path;
      if (!request.params.empty()) {
        std::string query;
        for (const auto& [key, value] : request.params) query += (query.empty() ? "?" : "&") + key + "=" + value;
        target += query;
      }
      Canned canned;
      {
        std::lock_guard<std::mutex> guard(lock_);
        SeenRequest seen{request.method, target, {}, request.body};
        for (const auto& [key, value] : request.headers) seen.headers[key] = value;
        seen_.push_back(std::move(seen));
        auto it = replies_.find(request.method + " " + target);
        if (it == replies_.end()) it = replies_.find(request.method + " " + request.path);
        if (it != replies_.end()) canned = it->second;
        else canned = {404, R"({"code":"NOT_FOUND","message":"没有这个接口"})"};
      }
      if (canned.delay_ms) {
        // A held reply ends early when the service stops.
        std::unique_lock<std::mutex> guard(lock_);
        stopping_.wait_for(guard, std::chrono::milliseconds(canned.delay_ms), [this] { return stopped_; });
      }
      response.status = canned.status;
      response.set_content(canned.body, canned.content_type.c_str());
    };
    server_.Get(".*", handler);
    server_.Post(".*", handler);
    server_.Put(".*", handler);
    server_.Delete(".*", handler);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // stop() is lost on a server that has not started listening yet.
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  ~FakeService() {
    {
      std::lock_guard<std::mutex> guard(lock_);
      stopped_ = true;
    }
    stopping_.notify_all();
    server_.stop();
    thread_.join();
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Replies to "GET /v1/user/profile" (method and path, optionally with the query).
  void reply(const std::string& route, Canned canned) {
    std::lock_guard<std::mutex> guard(lock_);
    replies_[route] = std::move(canned);
  }
  void ok(const std::string& route, const Json& data) {
    Json body;
    body["code"] = "OK";
    body["data"] = data;
    reply(route, {200, dump(body)});
  }

  std::vector<SeenRequest> seen() {
    std::lock_guard<std::mutex> guard(lock_);
    return seen_;
  }
  // The user centre's answer {"code": 0, "data": data} (routes under "/auth").
  void auth_ok(const std::string& path, const Json& data) {
    Json body;
    body["code"] = 0;
    body["data"] = data;
    reply("POST /auth" + path, {200, dump(body)});
  }
  // The requests whose target starts with the prefix, as "METHOD target".
  std::vector<std::string> targets(const std::string& prefix) {
    std::vector<std::string> out;
    for (const auto& request : seen())
      if (request.target.rfind(prefix, 0) == 0) out.push_back(request.method + " " + request.target);
    return out;
  }
  // The last request to the target, or nothing.
  std::optional<SeenRequest> last(const std::string& method, const std::string& target) {
    const auto all = seen();
    for (auto it = all.rbegin(); it != all.rend(); ++it)
      if (it->method == method && it->target == target) return *it;
    return std::nullopt;
  }
  std::vector<std::string> targets() {
    std::vector<std::string> out;
    for (const auto& request : seen()) out.push_back(request.method + " " + request.target);
    return out;
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex lock_;
  std::condition_variable stopping_;
  bool stopped_ = false;
  std::map<std::string, Canned> replies_;
  std::vector<SeenRequest> seen_;
};

}  // namespace dubloom::testing
