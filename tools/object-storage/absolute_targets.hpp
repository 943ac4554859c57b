// Request targets in absolute form ("PUT https://bucket.cos.region.myqcloud.com/key"), as Wine's
// WinHTTP writes them into a proxy's tunnel: HTTP/1.1 servers must accept them and take the
// path. cpp-httplib routes on the target as written, so the stand-ins' servers call this first
// in their pre-routing handler; routing, signatures and object keys then see the path alone.
#pragma once

#include <httplib.h>

#include <string>

namespace dubloom::object_storage {

inline void take_absolute_target(const httplib::Request& request) {
  const std::string& path = request.path;
  const auto scheme = path.find("://");
  if (path.empty() || path.front() == '/' || scheme == std::string::npos) return;
  const auto start = path.find('/', scheme + 3);
  // The server made the request object and hands it on to routing: only the view it routes on
  // changes here.
  const_cast<httplib::Request&>(request).path = start == std::string::npos ? "/" : path.substr(start);
}

}  // namespace dubloom::object_storage
