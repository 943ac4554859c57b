// The local cloud stand-in (build/bin/dubloom-cloud) as a test starts it: a child process on a
// data directory, its ready line, the client's environment pointed at it, and its admin
// interface.
//
//   dubloom::testing::LocalCloud cloud(dir.path() / "cloud", {"--qr-delay", "-1"});
//   auto env = cloud.client_environment();   // DUBLOOM_API_URL, …, DUBLOOM_CONNECT_TO
//   std::string token = cloud.token();       // a signed-in account
//   cloud.admin("POST", "/admin/faults", {{"kind", "profile"}, {"action", "drop"}});
#pragma once

#include "common/json.hpp"
#include "platform/process.hpp"
#include "support/testing.hpp"

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace dubloom::testing {

class LocalCloud {
 public:
  // Starts the stand-in and waits (at most 20 s) for its ready line; throws std::runtime_error
  // when it does not come.
  explicit LocalCloud(std::filesystem::path data, std::vector<std::string> options = {});
  ~LocalCloud();  // stop()
  LocalCloud(const LocalCloud&) = delete;
  LocalCloud& operator=(const LocalCloud&) = delete;

  // Ends it with SIGTERM (killed after 10 s); returns its exit status.
  int stop();
  bool running() const { return process_ != nullptr; }

  // The ready line: "api_url", "auth_url", "ca_file", "connect_to", "admin_token", "env", ….
  const Json& ready() const { return ready_; }
  std::string api_url() const { return ready_["api_url"].get<std::string>(); }
  std::string ca_file() const { return ready_["ca_file"].get<std::string>(); }
  // What it wrote to its log so far.
  std::string log() const;

  // The client's environment variables of the ready line, set for the returned object's lifetime.
  std::vector<std::unique_ptr<ScopedEnv>> client_environment() const;

  // An admin request; returns its "data", throws std::runtime_error when it is refused.
  Json admin(const std::string& method, const std::string& path, const Json& body = Json::object()) const;
  // A login token of the account of a phone number.
  std::string token(const std::string& phone = "13800000000") const;

 private:
  std::unique_ptr<platform::Process> process_;
  std::thread log_reader_;
  mutable std::mutex mutex_;
  std::string log_;
  Json ready_;
};

}  // namespace dubloom::testing
