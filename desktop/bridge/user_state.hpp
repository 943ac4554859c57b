// What the bridge knows of the signed-in user: the cloud client and the payment session bound
// to it, the account record, and in memory only the chosen files, the detected subtitle
// manifests, the saved results and the pending QR code. Sign-in and sign-out replace it all.
// Every member is guarded by the state's own short lock, so that commands outside the bridge
// lock never wait for a long serialised one.
#pragma once

#include "api/api.hpp"
#include "common/json.hpp"

#include <filesystem>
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

class UserState {
 public:
  explicit UserState(std::shared_ptr<api::API> client);

  std::shared_ptr<api::API> api() const;
  // The points-purchase session of the current client.
  std::shared_ptr<payment::Payment> payment() const;

  // The account record last read, or null.
  Json profile() const;
  void set_profile(Json profile);
  // An expired sign-in: the client's token emptied and the profile dropped; the rest stays.
  void expire();

  // The chosen source stored under a handle or a task id.
  std::optional<std::filesystem::path> chosen_file(const std::string& key) const;
  void choose_file(const std::string& key, std::filesystem::path path);
  // The subtitle manifest detected for the task; storing replaces it.
  std::optional<Json> material(const std::string& task_id) const;
  void set_material(const std::string& task_id, Json manifest);
  // Where the task's finished video was saved.
  std::optional<std::filesystem::path> saved(const std::string& task_id) const;
  void set_saved(const std::string& task_id, std::filesystem::path path);
  // The QR code of a sign-in under way, or null.
  Json login_code() const;
  void set_login_code(Json code);

  // A deleted task's entries removed from every map.
  void forget_task(const std::string& task_id);
  // The manifests and saved results emptied (the first act of a sign-out).
  void forget_results();
  // A new user (or none): every map emptied, the client and the profile replaced, the QR code
  // cleared, and a new payment session for the new client.
  void reset(std::shared_ptr<api::API> client, Json profile);

  // Every chosen source and saved result: what the clean-up must keep.
  std::vector<std::filesystem::path> protected_paths() const;
  // What a log must never show: the current token.
  std::vector<std::string> secrets() const;

 private:
  mutable std::mutex lock_;
  std::shared_ptr<api::API> api_;
  std::shared_ptr<payment::Payment> payment_;  // bound to api_
  Json profile_;                               // null when absent
  std::map<std::string, std::filesystem::path> files_;
  std::map<std::string, Json> materials_;
  std::map<std::string, std::filesystem::path> saved_;
  Json login_code_;
};

}  // namespace dubloom::bridge
