/*
 * Answers the page's commands by looking up the name in the table, checking the argument count and
 * ids, running the handler and wrapping its result or failure in an envelope. Automation and the
 * manual retry enter lower down, through Context::run_step, which skips the envelope so that
 * failures reach them as exceptions. Both routes meet in Bridge::run, which applies the lock rule.
 * Failures are settled in one place, where an expired sign-in is forgotten and unexpected causes
 * go to the log with the user's secrets masked.
 */
#include "bridge/bridge.hpp"

#include "bridge/client_log.hpp"
#include "common/failure.hpp"
#include "common/identifier.hpp"

#include <stdexcept>

namespace dubloom::bridge {

const char* const GENERIC_FAILURE = "操作未完成，请刷新服务端状态后重试";
const char* const DEFAULT_CAPTCHA_APP_ID = "190000000";

Json success(Json data) {
  Json envelope;
  envelope["ok"] = true;
  envelope["data"] = std::move(data);
  return envelope;
}

Json failure(const std::string& code, const std::string& message) {
  Json envelope;
  envelope["ok"] = false;
  envelope["code"] = code;
  envelope["message"] = message;
  return envelope;
}

const std::vector<std::string>& Bridge::command_names() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    for (const auto& row : command_table()) out.emplace_back(row.name);
    return out;
  }();
  return names;
}

// Members are built in the order of their declaration, so the lock and the user state exist before
// the job runner and automation take references to them. The dispatch callback uses context_,
// which is built last, so no loop may start before the constructor is done.
Bridge::Bridge(std::unique_ptr<session::Vault> vault)
    : user_(std::make_shared<api::API>()),
      session_(std::make_unique<session::SessionStore>(*user_.api(), std::move(vault))),
      workspace_(user_),
      jobs_(lock_, [this](const std::string& where, std::exception_ptr failure) { log_unexpected(where, failure); }),
      automation_(lock_, user_, jobs_,
                  [this](const std::string& where, std::exception_ptr failure) { log_unexpected(where, failure); },
                  [this](const std::string& task_id, const api::Step& step) -> std::optional<std::string> {
                    try {
                      context_.run_step(task_id, step);
                      return std::nullopt;
                    } catch (...) {
                      // settled also logs and forgets an expired sign-in, so a failure in a loop
                      // has the same effects as one in a page command.
                      return settled(step_command(step), std::current_exception()).message();
                    }
                  },
                  [this](const std::string& task_id) {
                    try {
                      return JobRunner::workspace_busy(workspace_.folder(task_id, false).job_lock());
                    } catch (const std::exception&) {
                      return false;  // the command itself then says what is wrong
                    }
                  }),
      rows_(command_table()),
      context_{lock_, user_, workspace_, jobs_, automation_, *session_, *this} {
  // Notices go to the window, which shows them while it is in the background.
  auto notify = [this](const std::string& title, const std::string& text) {
    // The pointer is null until _set_window has been called, and the notice is then dropped.
    if (platform::Window* window = context_.window()) window->notify(title, text);
  };
  jobs_.set_notifier(notify);
  automation_.set_notifier(notify);
}

// Loops wake from their sleep and end; a job unwinds at its next report. Both are waited for,
// so that no thread outlives the state it reads.
Bridge::~Bridge() {
  // The loops are waited for before the jobs, because a loop that is still running could start
  // another job.
  jobs_.close();
  automation_.close();
  jobs_.wait();
}

const CommandRow& Bridge::row(const std::string& name) const {
  for (const auto& row : rows_)
    if (name == row.name) return row;
  throw std::invalid_argument("no such command: " + name);
}

void Bridge::_define(const std::string& name, Handler handler) {
  // row() only adds const to an element of the non-const rows_, so the cast is valid. The shared
  // static table keeps its own handler.
  const_cast<CommandRow&>(row(name)).handler = std::move(handler);
}

Json Bridge::invoke(const std::string& name, const Json& args) {
  try {
    const CommandRow* found = nullptr;
    for (const auto& row : rows_)
      if (name == row.name) found = &row;
    if (!found) {
      log_failure(name, "UnknownCommand", "no command of this name", {});
      return failure("CLIENT_ERROR", GENERIC_FAILURE);
    }
    const Arguments& rule = found->arguments;
    const Json list = args.is_null() ? Json::array() : args;
    // Handlers index their required arguments without looking at the size. The row of prepare
    // takes 2 to 3, so a list of 4 is logged as "takes 2 to 3 arguments, got 4" and refused.
    if (!list.is_array() || list.size() < rule.least || list.size() > rule.most) {
      log_failure(name, "ArgumentError",
                  "takes " + std::to_string(rule.least) + " to " + std::to_string(rule.most) + " arguments, got " +
                      (list.is_array() ? std::to_string(list.size()) : "no list"),
                  {});
      return failure("CLIENT_ERROR", GENERIC_FAILURE);
    }
    try {
      return success(run(*found, list));
    } catch (...) {
      const ClientError answer = settled(name, std::current_exception());
      return failure(answer.code(), answer.message());
    }
  } catch (...) {
    // Reached when settling the failure throws in its turn; the page still gets an envelope.
    log_unexpected(name, std::current_exception());
    return failure("CLIENT_ERROR", GENERIC_FAILURE);
  }
}

Json Bridge::run(const CommandRow& row, const Json& args) {
  std::unique_lock<std::recursive_mutex> lock(lock_, std::defer_lock);
  // The mutex has to be recursive: restart_step already holds it when it comes back here through
  // run_step on the same thread.
  if (row.lock == LockRule::bridge_lock) lock.lock();
  for (std::size_t index : row.arguments.ids)
    if (index < args.size()) identifier(args[index]);
  return row.handler(context_, args);
}

ClientError Bridge::settled(const std::string& where, std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const ClientError& e) {
    if (e.code() == "UNAUTHORIZED") expire_sign_in();
    if (!e.cause().empty()) log_unexpected(where, failure);
    return e;
  } catch (...) {
    log_unexpected(where, failure);
    return ClientError(GENERIC_FAILURE, "CLIENT_ERROR");
  }
}

void Bridge::log_unexpected(const std::string& where, std::exception_ptr failure) const {
  std::string kind = failure_kind(failure);
  std::string reason = "unknown failure";
  try {
    std::rethrow_exception(failure);
  } catch (const ClientError& e) {
    // A user's failure is logged for the cause it carries; its message is for the page.
    if (e.cause().empty()) return;
    kind = e.code();
    reason = e.cause();
  } catch (const std::exception& e) {
    reason = e.what();
  } catch (...) {
  }
  // When the secrets cannot be read, the entry is still written, masked by the patterns alone.
  std::vector<std::string> secrets;
  try {
    secrets = user_.secrets();
  } catch (...) {
  }
  log_failure(where, kind, reason, secrets);
}

void Bridge::expire_sign_in() {
  user_.expire();
  try {
    session_->clear();
  } catch (...) {
    // The sign-in is forgotten in memory all the same.
  }
}

platform::Window* Context::window() const { return bridge.window_.load(); }

// Builds [task id, child id] and adds the handle as a third argument when there is one; among the
// step commands, only the row of prepare allows a third. It calls run rather than invoke, so a
// failure propagates to the caller.
Json Context::run_step(const std::string& task_id, const api::Step& step, const Json& handle) const {
  const CommandRow& row = bridge.row(step_command(step));
  Json args = Json::array({task_id, step.json().at("child_id")});
  if (!handle.is_null()) args.push_back(handle);
  return bridge.run(row, args);
}

void Context::log_unexpected(const std::string& where, std::exception_ptr failure) const {
  bridge.log_unexpected(where, failure);
}

}  // namespace dubloom::bridge
