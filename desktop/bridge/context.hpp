// What a command's handler works with: the parts of the bridge, by reference.
#pragma once

#include "api/task_record.hpp"
#include "common/json.hpp"

#include <exception>
#include <mutex>
#include <string>

namespace dubloom::platform {
class Window;
}
namespace dubloom::session {
class SessionStore;
}

namespace dubloom::bridge {

class Automation;
class Bridge;
class JobRunner;
class UserState;
class Workspace;

struct Context {
  std::recursive_mutex& lock;  // the bridge lock
  UserState& user;
  Workspace& workspace;
  JobRunner& jobs;
  Automation& automation;
  session::SessionStore& session;
  Bridge& bridge;

  // The window whose dialogs the commands open; null before the launcher gives it.
  platform::Window* window() const;
  // Runs the command that starts the step (`step_command`) for the task, with its lock rule
  // and id checks, and returns its data; a failure propagates as it was thrown.
  Json run_step(const std::string& task_id, const api::Step& step, const Json& handle = Json()) const;
  // Writes an unexpected failure into the client diagnostic log.
  void log_unexpected(const std::string& where, std::exception_ptr failure) const;
};

}  // namespace dubloom::bridge
