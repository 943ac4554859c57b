/*
 * Holds the signed-in user's cloud client, payment session, profile and in-memory maps behind one
 * mutex. Getters return copies, so a caller goes on with its value after the lock is released; a
 * client fetched before reset() stays alive but is still the previous one. The mutex is not
 * recursive, so a method here must not call another public one while holding it.
 */
#include "bridge/user_state.hpp"

#include "common/identifier.hpp"
#include "payment/payment.hpp"

namespace dubloom::bridge {

namespace fs = std::filesystem;

namespace {

// Returns a copy, not a reference into the map; the caller must hold the lock during the call.
template <typename Map>
std::optional<typename Map::mapped_type> lookup(const Map& map, const std::string& key) {
  auto it = map.find(key);
  if (it == map.end()) return std::nullopt;
  return it->second;
}

}  // namespace

// Members are initialised in the order the class declares them, so api_ is already set when the
// payment session is built from it.
UserState::UserState(std::shared_ptr<api::API> client)
    : api_(std::move(client)), payment_(std::make_shared<payment::Payment>(api_)), profile_(nullptr),
      login_code_(nullptr) {}

std::shared_ptr<api::API> UserState::api() const {
  std::lock_guard<std::mutex> guard(lock_);
  return api_;
}

std::shared_ptr<payment::Payment> UserState::payment() const {
  std::lock_guard<std::mutex> guard(lock_);
  return payment_;
}

Json UserState::profile() const {
  std::lock_guard<std::mutex> guard(lock_);
  return profile_;
}

void UserState::set_profile(Json profile) {
  std::lock_guard<std::mutex> guard(lock_);
  profile_ = std::move(profile);
}

void UserState::expire() {
  std::lock_guard<std::mutex> guard(lock_);
  api_->set_token("");
  profile_ = nullptr;
}

std::optional<fs::path> UserState::chosen_file(const std::string& key) const {
  std::lock_guard<std::mutex> guard(lock_);
  return lookup(files_, key);
}

void UserState::choose_file(const std::string& key, fs::path path) {
  std::lock_guard<std::mutex> guard(lock_);
  files_[key] = std::move(path);
}

// The key is what identifier() makes of the id, as in set_material, so both reach the same entry;
// its check runs before the lock is taken.
std::optional<Json> UserState::material(const std::string& task_id) const {
  const auto id = identifier(task_id);
  std::lock_guard<std::mutex> guard(lock_);
  return lookup(materials_, id);
}

void UserState::set_material(const std::string& task_id, Json manifest) {
  const auto id = identifier(task_id);
  std::lock_guard<std::mutex> guard(lock_);
  materials_[id] = std::move(manifest);
}

std::optional<fs::path> UserState::saved(const std::string& task_id) const {
  std::lock_guard<std::mutex> guard(lock_);
  return lookup(saved_, task_id);
}

void UserState::set_saved(const std::string& task_id, fs::path path) {
  std::lock_guard<std::mutex> guard(lock_);
  saved_[task_id] = std::move(path);
}

Json UserState::login_code() const {
  std::lock_guard<std::mutex> guard(lock_);
  return login_code_;
}

void UserState::set_login_code(Json code) {
  std::lock_guard<std::mutex> guard(lock_);
  login_code_ = std::move(code);
}

// Erases by the text as given, so pass the canonical id under which materials_ is keyed. A source
// also stored under its dialog handle keeps that entry until reset().
void UserState::forget_task(const std::string& task_id) {
  std::lock_guard<std::mutex> guard(lock_);
  files_.erase(task_id);
  materials_.erase(task_id);
  saved_.erase(task_id);
}

void UserState::forget_results() {
  std::lock_guard<std::mutex> guard(lock_);
  materials_.clear();
  saved_.clear();
}

// One lock covers the whole change, so no reader sees the new client with the old payment session.
// The client must not be null: expire() and secrets() dereference it.
void UserState::reset(std::shared_ptr<api::API> client, Json profile) {
  std::lock_guard<std::mutex> guard(lock_);
  materials_.clear();
  saved_.clear();
  files_.clear();
  api_ = std::move(client);
  payment_ = std::make_shared<payment::Payment>(api_);
  profile_ = std::move(profile);
  login_code_ = nullptr;
}

std::vector<fs::path> UserState::protected_paths() const {
  std::lock_guard<std::mutex> guard(lock_);
  std::vector<fs::path> out;
  for (const auto& [key, path] : files_) out.push_back(path);
  for (const auto& [key, path] : saved_) out.push_back(path);
  return out;
}

std::vector<std::string> UserState::secrets() const {
  std::lock_guard<std::mutex> guard(lock_);
  return {api_->token()};
}

}  // namespace dubloom::bridge
