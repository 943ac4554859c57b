// How a handler's outcome becomes a reply in each service's own shape, with the fault of the
// request's kind applied first. Handlers return the reply's data or throw Refusal; a malformed
// request or any other failure is refused too, so no request ends the stand-in.
#pragma once

#include "cloud.hpp"

#include <functional>
#include <string>

namespace dubloom::cloud {

enum class Protocol {
  business,     // {"code": "OK", "message", "data"}; refusals carry the code as text
  user_centre,  // {"code": 0, "msg", "data"}; refusals carry a non-zero number
  payment,      // the same shape as the user centre
  admin,        // {"ok": true, "data"} / {"ok": false, "message"}
};

using Handler = std::function<Json(const httplib::Request&)>;

httplib::Server::Handler serve(Cloud& cloud, std::string kind, Protocol protocol, Handler handler);

// Writes a prepared JSON reply with the fault of the kind applied (slow, stall, drop, …);
// the object store's downloads use it for their faults too.
void send_with_fault(httplib::Response& response, int status, std::string body, const std::string& type,
                     const Fault* fault);

// The header's value, or "" when absent.
std::string header(const httplib::Request& request, const char* name);

}  // namespace dubloom::cloud
