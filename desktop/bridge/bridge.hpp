// The command bridge: the only way in which the page reaches the program.
#pragma once

#include "api/api.hpp"
#include "common/error.hpp"
#include "common/json.hpp"
#include "platform/window.hpp"
#include "session/session_store.hpp"

#include <atomic>
#include <condition_variable>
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
  // A new Payment object for the client (at sign-in and at sign-out): every order of the
  // previous one is forgotten.
  void _replace_payment(std::shared_ptr<api::API> client);
  // Waits until no job thread runs (tests and shutdown).
  void wait_for_jobs();
  // A copy of the task's job record, or an empty object.
  Json job_record(const std::string& task_id);

  // Commands of this module.
  Json bootstrap();
  Json account_profile();
  Json dashboard(const Json& page);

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
