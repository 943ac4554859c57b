// The command bridge: the only way in which the page reaches the program.
#pragma once

#include "api/api.hpp"
#include "common/error.hpp"
#include "common/json.hpp"
#include "platform/window.hpp"
#include "session/session_store.hpp"

#include <atomic>
#include <condition_variable>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace dubloom::payment {
class Payment;
}

namespace dubloom::bridge {

// The (message, optional percentage) callback a local job's work receives.
using Report = std::function<void(const std::string& message, std::optional<int> percent)>;
// A job's work: returns its final message, or nothing.
using Work = std::function<std::optional<std::string>(const Report& report)>;

// {"ok": true, "data": …} / {"ok": false, "code": …, "message": …}
Json success(Json data);
Json failure(const std::string& code, const std::string& message);

extern const char* const GENERIC_FAILURE;  // "操作未完成，请刷新服务端状态后重试"
extern const char* const DEFAULT_CAPTCHA_APP_ID;

class Bridge {
 public:
  // Touches neither the network nor the credential vault.
  explicit Bridge(std::unique_ptr<session::Vault> vault = session::system_vault());
  ~Bridge();
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  // Runs a command by name with positional arguments (a JSON array) and returns its
  // envelope. Safe to call from many threads at once; never throws.
  Json invoke(const std::string& command, const Json& args);

  // A command's body: receives the positional arguments, already checked for their count,
  // and returns the envelope's data or throws.
  using Handler = std::function<Json(Bridge& bridge, const Json& args)>;
  // Replaces a command's body (tests hold a command open with it); the table's names,
  // arguments and lock rules stay as they are.
  void _define(const std::string& command, Handler handler);
  // Whether the table gives the command a handler in this build.
  static bool has_handler(const std::string& command);

  // The names the page may call, in the order of the command table.
  static const std::vector<std::string>& command_names();

  void _set_window(platform::Window* window);

  // The closing guard's view: whether any local job is running. Never waits for the bridge
  // lock.
  bool job_running() const { return running_jobs_.load() > 0; }

  session::SessionStore& session() { return *_session; }

  // Internal operations, public for the step modules and the tests.
  std::filesystem::path _directory(const Json& task_id, bool create = true);
  std::pair<Json, Json> _child(const Json& task_id, const Json& step_id);
  Json _job(const std::string& task_id, Work work);
  void _outside_workspace(const std::filesystem::path& path);
  std::shared_ptr<api::API> api() const;
  // The points-purchase object of the current sign-in.
  std::shared_ptr<payment::Payment> payment() const;
  // Waits until no job thread runs (tests and shutdown).
  void wait_for_jobs();
  // A copy of the task's job record, or an empty object.
  Json job_record(const std::string& task_id);

  // Commands of this module.
  Json bootstrap();
  Json account_profile();
  Json dashboard(const Json& page);

  // Sign-in and sign-out (sign_in_commands.cpp).
  Json qr_login();
  Json poll_login();
  Json send_sms(const Json& phone, const Json& ticket, const Json& randstr);
  Json sms_login(const Json& phone, const Json& code);
  Json logout();
  // Proves the token by reading the account, stores it in the vault and starts the bridge
  // afresh for the new user: {"waiting": false, "profile"}.
  Json _login(const std::string& token);

  // Task creation and cloud steps (task_commands.cpp).
  Json select_video();
  Json create_task(const Json& handle, const Json& task_id, const Json& language);
  Json task(const Json& task_id);
  Json set_language(const Json& task_id, const Json& language);
  Json start_step(const Json& task_id, const Json& step_id);
  Json reserve(const Json& task_id, const Json& step_id);
  Json fail_local(const Json& task_id, const Json& step_id);

  // The finished video and the task's local files (result_commands.cpp).
  Json save_result(const Json& task_id);
  Json open_output(const Json& task_id);
  Json delete_task(const Json& task_id);

  // Every chosen source and saved result the bridge knows: what the clean-up must keep.
  std::vector<std::filesystem::path> protected_paths() const;

 private:
  struct Command {
    std::string name;
    std::size_t min_args;
    std::size_t max_args;
    bool serialised;
    std::vector<std::size_t> ids;
    Handler handler;
  };
  Json command(const Command& command, const Json& args);
  void expire_sign_in();
  // Writes an unexpected failure into the client diagnostic log.
  void log_unexpected(const std::string& where, std::exception_ptr failure) const;
  // Whether a job of any task, or of this task, is running (bridge lock held or taken).
  bool any_job_running();
  bool task_job_running(const std::string& task_id);
  // Switches every automation entry off, keeping the entries and their messages.
  void switch_automation_off();
  // What a sign-in and a sign-out both reset: automation off, the per-user maps and job
  // records emptied, the client and the profile replaced, the pending QR code cleared, and
  // a new payment session for the new client.
  void reset_user_state(std::shared_ptr<api::API> client, Json profile);
  // Switches automation on for a newly created task: the one call point in create_task.
  void switch_on_automation(const std::string& task_id);

  mutable std::recursive_mutex _lock;      // the bridge lock
  mutable std::mutex state_lock_;          // guards _api, _profile and the maps below
  std::shared_ptr<api::API> _api;
  std::shared_ptr<payment::Payment> _payment;  // bound to the current _api
  platform::Window* _window = nullptr;
  Json _profile;                            // null when absent
  std::unique_ptr<session::SessionStore> _session;
  std::map<std::string, std::filesystem::path> _files;
  std::map<std::string, Json> _materials;
  std::map<std::string, std::filesystem::path> _saved;
  std::map<std::string, Json> _auto;
  std::map<std::string, Json> _jobs;
  Json _login_code;

  std::map<std::string, Command> commands_;
  std::atomic<int> running_jobs_{0};
  std::mutex threads_lock_;
  std::condition_variable threads_done_;
  int job_threads_ = 0;
};

}  // namespace dubloom::bridge
