// Faults on demand, per request kind, set through the admin interface. A request kind is the
// operation a request names: "profile", "tasks", "create_task", "upload-credentials",
// "wx/code/auth", "order/create", "object-get", … (the admin listing shows them), or a cloud
// step "step:<endpoint>".
#pragma once

#include "common/json.hpp"

#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace dubloom::cloud {

struct Fault {
  // What the request gets instead of its normal answer:
  //   "error"    — HTTP status with the service's code and message
  //   "not_json" — an HTML page instead of JSON
  //   "malformed"— JSON that is not the service's reply object
  //   "slow"     — the normal answer after delay_seconds
  //   "stall"    — the status and headers, then no body byte for delay_seconds
  //   "drop"     — the connection closed before the answer is complete
  //   "expired"  — (downloads) a signed link refused as expired
  //   "fail", "uncertain" — (cloud steps) the step fails, or ends with an uncertain result;
  //              "slow" holds a cloud step for delay_seconds before it runs
  //   "crash"    — (kind "charge") the stand-in ends at once, as if killed, after taking a
  //              task's points and before marking the task charged
  std::string action = "error";
  int status = 500;
  std::string code = "INTERNAL_ERROR";
  std::string message = "服务暂不可用";
  double delay_seconds = 30.0;
  int remaining = 1;  // how many requests it applies to; 0 or less: until cleared
};

class Faults {
 public:
  // Sets the fault of a kind from the admin request's body; throws std::invalid_argument for a
  // body without "kind" or with an unknown "action".
  Json set(const Json& spec);
  void clear();
  // The fault for a request of this kind, counting it as used; nullopt when none applies.
  std::optional<Fault> take(const std::string& kind);
  Json list() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, Fault> faults_;
};

}  // namespace dubloom::cloud
