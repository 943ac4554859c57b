#include "bridge/bridge.hpp"
#include "bridge/client_log.hpp"
#include "bridge/commands.hpp"

#include "cleanup/cleanup.hpp"
#include "payment/payment.hpp"
#include "common/digest.hpp"
#include "common/failure.hpp"
#include "common/identifier.hpp"
#include "common/text.hpp"
#include "platform/paths.hpp"

#include <cmath>
#include <cstdlib>
#include <system_error>
#include <thread>
#include <typeinfo>

namespace dubloom::bridge {

const char* const GENERIC_FAILURE = "操作未完成，请刷新服务端状态后重试";
const char* const DEFAULT_CAPTCHA_APP_ID = "190000000";

namespace {

const char* const NOT_BUILT = "当前版本暂不支持此操作，请升级客户端后重试";
const char* const JOB_RUNNING = "已有本地文件处理正在进行，请等待完成";
const char* const JOB_DONE = "本地操作完成，正在同步服务端";

// The command table. Each row: the name the page calls, its argument counts, whether it runs
// under the bridge lock, which arguments are task or step ids (checked with identifier before
// the handler runs) and its handler. To add a command, declare its handler in commands.hpp,
// write it beside the module it belongs to and put it in its row here.
struct Entry {
  const char* name;
  std::size_t min_args;
  std::size_t max_args;
  bool serialised;
  std::vector<std::size_t> ids;
  Bridge::Handler handler;  // empty: not in this build yet
};

const std::vector<Entry>& table() {
  static const std::vector<Entry> entries = {
      {"bootstrap", 0, 0, false, {}, commands::bootstrap},
      {"qr_login", 0, 0, false, {}, commands::qr_login},
      {"poll_login", 0, 0, false, {}, commands::poll_login},
      {"send_sms", 3, 3, false, {}, commands::send_sms},
      {"sms_login", 2, 2, true, {}, commands::sms_login},
      {"logout", 0, 0, true, {}, commands::logout},
      {"payment_catalog", 0, 0, false, {}, commands::payment_catalog},
      {"create_payment", 1, 1, true, {}, commands::create_payment},
      {"payment_status", 1, 1, false, {}, commands::payment_status},
      {"account_profile", 0, 0, false, {}, commands::account_profile},
      {"dashboard", 0, 1, false, {}, commands::dashboard},
      {"select_video", 0, 0, false, {}, commands::select_video},
      {"create_task", 2, 3, true, {1}, commands::create_task},
      {"task", 1, 1, true, {0}, commands::task},
      {"set_language", 2, 2, false, {0}, commands::set_language},
      {"start_step", 2, 2, true, {0, 1}, commands::start_step},
      {"reserve", 2, 2, false, {0, 1}, commands::reserve},
      {"fail_local", 2, 2, false, {0, 1}, commands::fail_local},
      {"prepare", 2, 3, true, {0, 1}, commands::prepare},
      {"separate_audio", 2, 2, true, {0, 1}, commands::separate_audio},
      {"compose", 2, 2, true, {0, 1}, commands::compose},
      {"restart_step", 2, 4, true, {0, 1}, commands::restart_step},
      {"toggle_auto", 1, 1, true, {0}, commands::toggle_auto},
      {"save_result", 1, 1, true, {0}, commands::save_result},
      {"open_output", 1, 1, true, {0}, commands::open_output},
      {"delete_task", 1, 1, true, {0}, commands::delete_task},
  };
  return entries;
}

// A whole page number: numbers truncate toward zero, text must hold a whole number.
long long page_number(const Json& value) {
  if (value.is_number_integer()) return value.get<long long>();
  if (value.is_number_float()) {
    const double d = value.get<double>();
    if (!std::isfinite(d) || std::fabs(d) > 9e18) throw std::invalid_argument("page out of range");
    return static_cast<long long>(std::trunc(d));
  }
  if (value.is_string()) {
    const std::string text = strip(value.get_ref<const std::string&>());
    std::size_t i = 0;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    if (i == text.size()) throw std::invalid_argument("page is not a whole number");
    for (std::size_t k = i; k < text.size(); ++k)
      if (text[k] < '0' || text[k] > '9') throw std::invalid_argument("page is not a whole number");
    if (text.size() - i > 18) return text[0] == '-' ? -1 : 999999999999999999LL;
    return std::stoll(text);
  }
  throw std::invalid_argument("page is not a number");
}

std::string user_folder_name(const Json& user_id) {
  std::string text;
  if (user_id.is_string()) text = user_id.get<std::string>();
  else if (user_id.is_number()) text = number_text(user_id);
  else throw std::invalid_argument("user_id missing from the account record");
  return sha256_hex(text).substr(0, 24);
}

std::filesystem::path resolved(const std::filesystem::path& path) {
  return std::filesystem::weakly_canonical(std::filesystem::absolute(path));
}

}  // namespace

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
    for (const auto& entry : table()) out.emplace_back(entry.name);
    return out;
  }();
  return names;
}

Bridge::Bridge(std::unique_ptr<session::Vault> vault)
    : _api(std::make_shared<api::API>()), _profile(nullptr), _login_code(nullptr), clock_(system_clock()) {
  _session = std::make_unique<session::SessionStore>(*_api, std::move(vault));
  _payment = std::make_shared<payment::Payment>(_api);
  for (const auto& entry : table()) {
    Command command{entry.name, entry.min_args, entry.max_args, entry.serialised, entry.ids, entry.handler};
    if (!command.handler)
      command.handler = [](Bridge&, const Json&) -> Json { throw ClientError(NOT_BUILT, "NOT_IMPLEMENTED"); };
    commands_.emplace(entry.name, std::move(command));
  }
}

bool Bridge::has_handler(const std::string& name) {
  for (const auto& entry : table())
    if (name == entry.name) return static_cast<bool>(entry.handler);
  return false;
}

// Loops wake from their sleep and end; a job unwinds at its next report. Both are waited for,
// so no thread outlives the state it reads.
Bridge::~Bridge() {
  closing_ = true;
  std::shared_ptr<Clock> clock;
  {
    std::lock_guard<std::mutex> guard(loops_lock_);
    clock = clock_;
  }
  clock->stop();
  std::vector<Loop> loops;
  {
    std::lock_guard<std::mutex> guard(loops_lock_);
    loops.swap(loops_);
  }
  for (auto& loop : loops) loop.thread.join();
  wait_for_jobs();
}

void Bridge::_define(const std::string& name, Handler handler) {
  auto it = commands_.find(name);
  if (it == commands_.end()) throw std::invalid_argument("no such command: " + name);
  it->second.handler = std::move(handler);
}

void Bridge::_set_window(platform::Window* window) {
  std::lock_guard<std::mutex> guard(state_lock_);
  _window = window;
}

std::shared_ptr<payment::Payment> Bridge::payment() const {
  std::lock_guard<std::mutex> guard(state_lock_);
  return _payment;
}

std::shared_ptr<api::API> Bridge::api() const {
  std::lock_guard<std::mutex> guard(state_lock_);
  return _api;
}

Json Bridge::invoke(const std::string& name, const Json& args) {
  try {
    auto it = commands_.find(name);
    if (it == commands_.end()) {
      log_failure(name, "UnknownCommand", "no command of this name", {});
      return failure("CLIENT_ERROR", GENERIC_FAILURE);
    }
    const Json list = args.is_null() ? Json::array() : args;
    if (!list.is_array() || list.size() < it->second.min_args || list.size() > it->second.max_args) {
      log_failure(name, "ArgumentError",
                  "takes " + std::to_string(it->second.min_args) + " to " + std::to_string(it->second.max_args) +
                      " arguments, got " + (list.is_array() ? std::to_string(list.size()) : "no list"),
                  {});
      return failure("CLIENT_ERROR", GENERIC_FAILURE);
    }
    return command(it->second, list);
  } catch (...) {
    log_unexpected(name, std::current_exception());
    return failure("CLIENT_ERROR", GENERIC_FAILURE);
  }
}

void Bridge::log_unexpected(const std::string& where, std::exception_ptr failure) const {
  std::string reason = "unknown failure";
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    reason = e.what();
  } catch (...) {
  }
  std::vector<std::string> secrets;
  try {
    std::lock_guard<std::mutex> guard(state_lock_);
    secrets.push_back(_api->token());
  } catch (...) {
  }
  log_failure(where, failure_kind(failure), reason, secrets);
}

Json Bridge::command(const Command& command, const Json& args) {
  std::unique_lock<std::recursive_mutex> lock(_lock, std::defer_lock);
  if (command.serialised) lock.lock();
  try {
    for (std::size_t index : command.ids)
      if (index < args.size()) identifier(args[index]);
    return success(command.handler(*this, args));
  } catch (const ClientError& e) {
    if (e.code() == "UNAUTHORIZED") expire_sign_in();
    return failure(e.code(), e.message());
  } catch (...) {
    log_unexpected(command.name, std::current_exception());
    return failure("CLIENT_ERROR", GENERIC_FAILURE);
  }
}

void Bridge::expire_sign_in() {
  {
    std::lock_guard<std::mutex> guard(state_lock_);
    _api->set_token("");
    _profile = nullptr;
  }
  try {
    _session->clear();
  } catch (...) {
    // The sign-in is forgotten in memory all the same.
  }
}

std::filesystem::path Bridge::_directory(const Json& task_id, bool create) {
  Json profile;
  {
    std::lock_guard<std::mutex> guard(state_lock_);
    profile = _profile;
  }
  if (profile.is_null()) throw ClientError("请先登录", "UNAUTHORIZED");
  const auto root = platform::home_directory() / "DubLoom_Media";
  const auto user = root / user_folder_name(profile.is_object() ? profile.value("user_id", Json()) : Json());
  const auto workspace = user / identifier(task_id);
  for (const auto& level : {root, user, workspace}) cleanup::check_directory(level);
  if (create) std::filesystem::create_directories(workspace);
  return workspace;
}

void Bridge::_outside_workspace(const std::filesystem::path& path) {
  const auto target = resolved(path);
  const auto root = resolved(platform::home_directory() / "DubLoom_Media");
  auto t = target.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++t) {
    if (r->empty()) continue;
    if (t == target.end() || !platform::same_path_component(*t, *r)) return;
  }
  throw ClientError("请选择 DubLoom_Media 任务缓存目录以外的位置，以免文件随任务清理");
}

std::pair<Json, Json> Bridge::_child(const Json& task_id, const Json& step_id) {
  const auto task = identifier(task_id);
  const auto step = identifier(step_id);
  Json record = api()->task(task);
  if (record.is_object() && record.value("deleted", Json(false)) == Json(true)) throw ClientError("任务已删除");
  if (record.is_object() && record.contains("children") && record["children"].is_array()) {
    for (const auto& child : record["children"]) {
      if (!child.is_object() || !child.contains("child_id") || !child["child_id"].is_string()) continue;
      const auto& id = child["child_id"].get_ref<const std::string&>();
      bool same = id == step;
      if (!same) {
        try {
          same = identifier(std::string_view(id)) == step;
        } catch (const ClientError&) {
        }
      }
      if (same) return {record, child};
    }
  }
  throw ClientError("子任务不存在");
}

Json Bridge::_job(const std::string& task_id, Work work) {
  const auto id = identifier(task_id);
  {
    std::lock_guard<std::recursive_mutex> lock(_lock);
    for (const auto& [key, record] : _jobs)
      if (record.value("running", false)) throw ClientError(JOB_RUNNING);
    Json record;
    record["running"] = true;
    record["message"] = "准备中";
    record["progress"] = nullptr;
    record["error"] = nullptr;
    _jobs[id] = std::move(record);
    ++running_jobs_;
    std::lock_guard<std::mutex> threads(threads_lock_);
    ++job_threads_;
  }
  std::thread([this, id, work = std::move(work)] {
    auto update = [this, &id](const std::function<void(Json&)>& change) {
      std::lock_guard<std::recursive_mutex> lock(_lock);
      auto it = _jobs.find(id);
      if (it != _jobs.end()) change(it->second);
    };
    const Report report = [this, &update](const std::string& message, std::optional<int> percent) {
      if (closing_) throw Closing();
      update([&](Json& record) {
        record["message"] = message;
        record["progress"] = percent ? Json(*percent) : Json(nullptr);
      });
    };
    try {
      auto message = work(report);
      update([&](Json& record) {
        record["message"] = message && !message->empty() ? *message : std::string(JOB_DONE);
        record["progress"] = 100;
      });
    } catch (const ClientError& e) {
      update([&](Json& record) {
        record["error"] = e.message();
        record["code"] = e.code();
      });
    } catch (...) {
      const auto failed = std::current_exception();
      const auto kind = failure_kind(failed);
      std::string stage;
      update([&](Json& record) {
        stage = record.value("message", std::string());
        record["error"] = stage + "失败（" + kind + "），请刷新任务后重试";
        record["code"] = "LOCAL_ERROR";
      });
      log_unexpected("job " + id + " " + stage, failed);
    }
    update([](Json& record) { record["running"] = false; });
    {
      std::lock_guard<std::recursive_mutex> lock(_lock);
      --running_jobs_;
    }
    std::lock_guard<std::mutex> threads(threads_lock_);
    --job_threads_;
    threads_done_.notify_all();
  }).detach();
  Json accepted;
  accepted["accepted"] = true;
  return accepted;
}

void Bridge::wait_for_jobs() {
  std::unique_lock<std::mutex> threads(threads_lock_);
  threads_done_.wait(threads, [this] { return job_threads_ == 0; });
}

Json Bridge::job_record(const std::string& task_id) {
  std::lock_guard<std::recursive_mutex> lock(_lock);
  auto it = _jobs.find(identifier(task_id));
  return it == _jobs.end() ? Json::object() : it->second;
}

std::optional<std::filesystem::path> Bridge::chosen_file(const std::string& key) const {
  std::lock_guard<std::mutex> guard(state_lock_);
  auto it = _files.find(key);
  if (it == _files.end()) return std::nullopt;
  return it->second;
}

std::optional<Json> Bridge::material(const std::string& task_id) const {
  std::lock_guard<std::mutex> guard(state_lock_);
  auto it = _materials.find(identifier(task_id));
  if (it == _materials.end()) return std::nullopt;
  return it->second;
}

void Bridge::set_material(const std::string& task_id, Json manifest) {
  const auto id = identifier(task_id);
  std::lock_guard<std::mutex> guard(state_lock_);
  _materials[id] = std::move(manifest);
}

bool Bridge::any_job_running() {
  std::lock_guard<std::recursive_mutex> lock(_lock);
  if (running_jobs_.load() > 0) return true;
  for (const auto& [key, record] : _jobs)
    if (record.value("running", false)) return true;
  return false;
}

bool Bridge::task_job_running(const std::string& task_id) {
  std::lock_guard<std::recursive_mutex> lock(_lock);
  auto it = _jobs.find(task_id);
  return it != _jobs.end() && it->second.value("running", false);
}

void Bridge::switch_automation_off() {
  std::lock_guard<std::recursive_mutex> lock(_lock);
  for (auto& [key, entry] : _auto) entry["enabled"] = false;
}

void Bridge::reset_user_state(std::shared_ptr<api::API> client, Json profile) {
  std::lock_guard<std::recursive_mutex> lock(_lock);
  switch_automation_off();
  _jobs.clear();
  {
    std::lock_guard<std::mutex> guard(state_lock_);
    _materials.clear();
    _saved.clear();
    _files.clear();
    _api = std::move(client);
    _payment = std::make_shared<payment::Payment>(_api);
    _profile = std::move(profile);
    _login_code = nullptr;
  }
}

std::vector<std::filesystem::path> Bridge::protected_paths() const {
  std::lock_guard<std::mutex> guard(state_lock_);
  std::vector<std::filesystem::path> out;
  for (const auto& [key, path] : _files) out.push_back(path);
  for (const auto& [key, path] : _saved) out.push_back(path);
  return out;
}

Json Bridge::bootstrap() {
  auto client = api();
  if (!client->has_token()) client->set_token(_session->load());
  Json out;
  out["authenticated"] = client->has_token();
  const char* captcha = std::getenv("DUBLOOM_CAPTCHA_APP_ID");
  out["captcha_app_id"] = captcha ? captcha : DEFAULT_CAPTCHA_APP_ID;
  return out;
}

Json Bridge::account_profile() { return api()->call("GET", "/v1/user/profile"); }

namespace commands {
Json bootstrap(Bridge& bridge, const Json&) { return bridge.bootstrap(); }
Json account_profile(Bridge& bridge, const Json&) { return bridge.account_profile(); }
Json dashboard(Bridge& bridge, const Json& args) { return bridge.dashboard(args.empty() ? Json(1) : args[0]); }
}  // namespace commands

Json Bridge::dashboard(const Json& page_value) {
  long long page = page_number(page_value);
  if (page < 1) page = 1;
  auto client = api();
  Json profile = client->call("GET", "/v1/user/profile");
  {
    std::lock_guard<std::mutex> guard(state_lock_);
    _profile = profile;
  }
  Json out;
  out["profile"] = std::move(profile);
  out["tasks"] = client->call("GET", "/v1/tasks?page=" + std::to_string(page));
  out["workflow"] = client->call("GET", "/v1/task-steps");
  out["languages"] = client->call("GET", "/v1/languages");
  return out;
}

}  // namespace dubloom::bridge
