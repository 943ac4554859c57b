// The admin interface for tests and developers: scan a QR code, read an SMS code, pay an
// order, set an account, choose a task's plan version, set and clear faults. Every request
// carries the admin token ("X-Admin-Token") the stand-in printed at start.
#include "accounts.hpp"
#include "http.hpp"
#include "tasks.hpp"

#include "common/identifier.hpp"

#include <openssl/crypto.h>

#include <map>

namespace dubloom::cloud {

namespace {

// Throws the same 401 for a missing and a wrong token. The admin wrapper below calls it before the
// body is parsed.
void require_admin(const Cloud& cloud, const httplib::Request& request) {
  std::string given = header(request, "X-Admin-Token");
  // The lengths must match first, because CRYPTO_memcmp reads given.size() bytes from both
  // buffers. Its running time does not depend on where the bytes differ.
  if (given.size() != cloud.admin_token.size() ||
      CRYPTO_memcmp(given.data(), cloud.admin_token.data(), given.size()) != 0) {
    throw Refusal(401, "UNAUTHORIZED", "admin token missing or wrong");
  }
}

// A fault of the object store: "object-get", "object-put", "object-part" (Upload Part),
// "object-complete"; actions "error", "stall", "drop", "cut" (a download cut short).
Json object_fault(Cloud& cloud, const Json& body) {
  using object_storage::Fault;
  using object_storage::Operation;
  // Static, so the tables are built on the first call and shared by later ones.
  static const std::map<std::string, Operation> operations = {{"object-get", Operation::get_object},
                                                              {"object-put", Operation::put_object},
                                                              {"object-part", Operation::upload_part},
                                                              {"object-complete", Operation::complete}};
  static const std::map<std::string, Fault::Action> actions = {{"error", Fault::Action::error},
                                                               {"stall", Fault::Action::stall},
                                                               {"drop", Fault::Action::drop},
                                                               {"cut", Fault::Action::cut_body}};
  auto operation = operations.find(body.value("kind", ""));
  // An omitted action means "error", whereas the kind has no usable default and must be one of the
  // four names.
  auto action = actions.find(body.value("action", "error"));
  if (operation == operations.end() || action == actions.end()) {
    throw Refusal(400, "BAD_REQUEST", "unknown object-store fault");
  }
  Fault fault;
  fault.operation = operation->second;
  fault.action = action->second;
  fault.key = body.value("key", "");
  // Defaults for what the request leaves out: one occurrence, status 500 and code InternalError.
  fault.times = body.value("count", 1);
  fault.status = body.value("status", 500);
  fault.code = body.value("code", "InternalError");
  // Takes seconds, fractions allowed, and keeps whole milliseconds: 0.25 becomes 250 and the
  // default 30.0 becomes 30000.
  fault.stall = std::chrono::milliseconds(static_cast<long long>(body.value("delay_seconds", 30.0) * 1000));
  fault.cut_after = body.value("cut_after", 1024ULL);
  cloud.objects.add_fault(fault);
  // Reports the action that was chosen, so a request without one sees "error" in the answer.
  return Json{{"kind", body["kind"]}, {"action", action->first}};
}

}  // namespace

// The handlers keep a reference to cloud after this function returns, so cloud must outlive the
// server.
void admin_routes(Cloud& cloud, httplib::Server& server) {
  const Protocol A = Protocol::admin;
  // Wraps a handler with the token check and the body parsing, in that order. handle is captured
  // by value because the server calls it long after this function has returned.
  auto admin = [&](const char* name, auto&& handle) {
    return serve(cloud, name, A, [&cloud, handle](const httplib::Request& request) {
      require_admin(cloud, request);
      return handle(request_body(request), request);
    });
  };

  // A summary for tests: accounts are given whole, while tasks, steps and orders are cut down to
  // the fields that show progress.
  server.Get("/admin/state", admin("state", [&](const Json&, const httplib::Request&) {
    Json accounts = Json::array();
    for (auto& [id, account] : cloud.store.list("account")) accounts.push_back(account);
    Json tasks = Json::array();
    for (auto& [id, task] : cloud.store.list("task")) {
      Json steps = Json::array();
      for (const auto& step : task["children"]) {
        steps.push_back({{"endpoint", step["endpoint"]}, {"task_status", step["task_status"]}, {"error", step["error"]}});
      }
      tasks.push_back({{"task_id", id}, {"status", task["status"]}, {"deleted", task["deleted"]}, {"steps", steps}});
    }
    Json orders = Json::array();
    for (auto& [sn, order] : cloud.store.list("order")) {
      orders.push_back({{"sn", sn}, {"paid", order["paid"]}, {"credited", order["credited"]}});
    }
    return Json{{"accounts", accounts}, {"tasks", tasks}, {"orders", orders}, {"faults", cloud.faults.list()}};
  }));

  // Scans the named QR code, or the newest one not yet used, for a phone number.
  server.Post("/admin/qr/scan", admin("qr/scan", [&](const Json& body, const httplib::Request&) {
    std::string code = body.value("code", "");
    if (code.empty()) {
      // The loop does not stop at the first match, so the last unused code in list order wins. If
      // there is none, code stays empty and the request ends in the 404 below.
      for (auto& [id, qr] : cloud.store.list("qr")) {
        if (qr["used"] != true) code = id;
      }
    }
    std::string phone = body.value("phone", DEFAULT_PHONE);
    auto qr = cloud.store.update("qr", code, [&](std::optional<Json>& record) {
      // Declines a missing record instead of creating one; the empty result then turns into the
      // 404.
      if (!record) return false;
      (*record)["scanned"] = true;
      (*record)["phone"] = phone;
      return true;
    });
    if (!qr) throw Refusal(404, "QR_UNKNOWN", "no such QR code");
    return Json{{"code", code}, {"phone", phone}};
  }));

  server.Get("/admin/sms", admin("sms", [&](const Json&, const httplib::Request& request) {
    std::string phone = request.get_param_value("phone");
    // A plain read: the code is not used up and can be fetched again.
    auto sent = cloud.store.get("sms", phone);
    if (!sent) throw Refusal(404, "SMS_UNKNOWN", "no code sent to this number");
    return Json{{"phone", phone}, {"code", (*sent)["code"]}};
  }));

  // Marks the order as paid and then credits it, in two steps. Marking it again sets the same
  // flag, and credit_order() is the place that keeps the credit to one.
  server.Post("/admin/orders/pay", admin("orders/pay", [&](const Json& body, const httplib::Request&) {
    std::string sn = body.value("sn", "");
    auto order = cloud.store.update("order", sn, [](std::optional<Json>& record) {
      if (!record) return false;
      (*record)["paid"] = true;
      return true;
    });
    if (!order) throw Refusal(404, "ORDER_UNKNOWN", "no such order");
    credit_order(cloud, sn);
    // Read again, because credit_order() runs after the update and the copy in order may be out of
    // date.
    return *cloud.store.get("order", sn);
  }));

  // Sets the points or the unlimited flag of the account of a phone number.
  server.Post("/admin/accounts", admin("accounts", [&](const Json& body, const httplib::Request&) {
    // Creates the account if the number is new, so the update below finds a record and needs no
    // branch for a missing one.
    Json account = account_for_phone(cloud, body.value("phone", DEFAULT_PHONE));
    std::string id = std::to_string(account["user_id"].get<long long>());
    return *cloud.store.update("account", id, [&](std::optional<Json>& record) {
      // Fields the request does not name keep their value. Points are set and not added: with 50
      // on the account, a request for 20 leaves 20.
      if (body.contains("points")) (*record)["points"] = body["points"].get<long long>();
      if (body.contains("is_unlimited")) (*record)["is_unlimited"] = body["is_unlimited"].get<bool>();
      return true;
    });
  }));

  // A login token for the account of a phone number, without the sign-in dialogue.
  server.Post("/admin/tokens", admin("tokens", [&](const Json& body, const httplib::Request&) {
    // Creates the account when needed, so a test can get a token for a number that has never
    // signed in.
    Json account = account_for_phone(cloud, body.value("phone", DEFAULT_PHONE));
    return Json{{"token", issue_token(cloud, account)}, {"profile", account}};
  }));

  server.Post("/admin/tasks/timing", admin("tasks/timing", [&](const Json& body, const httplib::Request&) {
    int version = body.at("timing_version").get<int>();
    // Checked before the task is looked up, so an unsupported version is refused even for an
    // unknown task.
    if (version != 4 && version != 6 && version != 7) throw Refusal(400, "BAD_REQUEST", "timing_version is 4, 6 or 7");
    std::string task_id = identifier(body.at("task_id").get<std::string>());
    // Changes the version field alone; the steps and their results are left as they are.
    auto task = cloud.store.update("task", task_id, [&](std::optional<Json>& record) {
      if (!record) return false;
      (*record)["timing_version"] = version;
      return true;
    });
    if (!task) throw Refusal(404, "TASK_NOT_FOUND", "no such task");
    return Json{{"task_id", task_id}, {"timing_version", version}};
  }));

  // What the client asked since the start: the service requests and the object-store requests.
  server.Get("/admin/requests", admin("requests", [&](const Json&, const httplib::Request&) {
    Json objects = Json::array();
    for (const auto& seen : cloud.objects.requests()) {
      objects.push_back({{"operation", object_storage::operation_name(seen.operation)},
                         {"key", seen.key},
                         {"part_number", seen.part_number},
                         {"status", seen.status}});
    }
    // Two logs side by side: the journal of service calls and the object store's own list of
    // requests.
    return Json{{"calls", cloud.journal.list()}, {"objects", objects}};
  }));

  server.Post("/admin/faults", admin("faults", [&](const Json& body, const httplib::Request&) {
    // An invalid_argument raised while the fault is read becomes a 400 carrying its own message.
    try {
      std::string kind = body.value("kind", "");
      // The prefix decides who keeps the fault: "object-" kinds go to the object store, and any
      // other kind to the service's own fault list.
      if (kind.rfind("object-", 0) == 0) return object_fault(cloud, body);
      return cloud.faults.set(body);
    } catch (const std::invalid_argument& error) {
      throw Refusal(400, "BAD_REQUEST", error.what());
    }
  }));

  server.Delete("/admin/faults", admin("faults", [&](const Json&, const httplib::Request&) {
    // Faults live in two places, so both must be emptied; clearing one would leave the other
    // active for the next test.
    cloud.faults.clear();
    cloud.objects.clear_faults();
    return Json::object();
  }));
}

}  // namespace dubloom::cloud
