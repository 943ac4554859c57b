// The command bridge: the only way in which the page reaches the program. It dispatches the
// command table (command_table.hpp) and owns the parts the handlers work with: the signed-in
// user's state, the task workspace, the local job and automation.
#pragma once

#include "bridge/automation.hpp"
#include "bridge/command_table.hpp"
#include "bridge/context.hpp"
#include "bridge/job_runner.hpp"
#include "bridge/user_state.hpp"
#include "bridge/workspace.hpp"
#include "common/error.hpp"
#include "common/json.hpp"
#include "platform/window.hpp"
#include "session/session_store.hpp"

#include <atomic>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace dubloom::bridge {

// {"ok": true, "data": …} / {"ok": false, "code": …, "message": …}
Json success(Json data);
Json failure(const std::string& code, const std::string& message);

extern const char* const GENERIC_FAILURE;  // "操作未完成，请刷新服务端状态后重试"
extern const char* const DEFAULT_CAPTCHA_APP_ID;

class Bridge {
 public:
  // Touches neither the network nor the credential vault.
  explicit Bridge(std::unique_ptr<session::Vault> vault = session::system_vault());
  // Ends the automation loops and waits for them and for the local job.
  ~Bridge();
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  // Runs a command by name with positional arguments (a JSON array) and returns its
  // envelope. Safe to call from many threads at once; never throws.
  Json invoke(const std::string& command, const Json& args);

  // The names the page may call, in the order of the command table.
  static const std::vector<std::string>& command_names();

  // Replaces a command's body (tests hold a command open with it); the table's names,
  // arguments and lock rules stay as they are.
  void _define(const std::string& command, Handler handler);
  void _set_window(platform::Window* window) { window_ = window; }
  // Replaces the automation loops' clock (before any loop starts).
  void _set_clock(std::shared_ptr<Clock> clock) { automation_.set_clock(std::move(clock)); }

  // The closing guard's view: whether a local job runs. Never waits for the bridge lock.
  bool job_running() const { return jobs_.busy(); }
  // Waits until no job thread runs, or no automation loop (tests, scripts and shutdown).
  void wait_for_jobs() { jobs_.wait(); }
  void wait_for_automation() { automation_.wait(); }

  // The parts, for the launcher, the self-check and the tests.
  session::SessionStore& session() { return *session_; }
  UserState& user() { return user_; }
  Workspace& workspace() { return workspace_; }
  JobRunner& jobs() { return jobs_; }
  Automation& automation() { return automation_; }
  Context& context() { return context_; }
  std::shared_ptr<api::API> api() const { return user_.api(); }
  std::shared_ptr<payment::Payment> payment() const { return user_.payment(); }

 private:
  friend struct Context;
  const CommandRow& row(const std::string& name) const;
  // Runs the row's handler with its lock rule and id checks; failures propagate.
  Json run(const CommandRow& row, const Json& args);
  // What the wrapper makes of a failure: the ClientError to answer with, after an expired
  // sign-in has been forgotten, and the failure logged when it is unexpected or carries a
  // cause.
  ClientError settled(const std::string& where, std::exception_ptr failure);
  // Writes an unexpected failure, or a ClientError's cause, into the client diagnostic log (a
  // ClientError without a cause writes nothing).
  void log_unexpected(const std::string& where, std::exception_ptr failure) const;
  void expire_sign_in();

  mutable std::recursive_mutex lock_;  // the bridge lock: the serialised commands, job records, automation entries
  UserState user_;
  std::unique_ptr<session::SessionStore> session_;
  Workspace workspace_;
  JobRunner jobs_;
  Automation automation_;
  std::atomic<platform::Window*> window_{nullptr};
  std::vector<CommandRow> rows_;  // the command table, with the handlers tests may replace
  Context context_;
};

}  // namespace dubloom::bridge
