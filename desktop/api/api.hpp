// The one place that sends requests to the cloud: the business service, the user centre and
// the payment centre.
#pragma once

#include "api/task_record.hpp"
#include "common/error.hpp"
#include "common/json.hpp"

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace dubloom::api {

using dubloom::ClientError;

// Deployment defaults; DUBLOOM_API_URL / DUBLOOM_AUTH_URL override the first two.
extern const char* const DEFAULT_API_URL;
extern const char* const DEFAULT_AUTH_URL;
extern const char* const PAYMENT_URL;

// Where the payment centre is and how long a request may wait. The defaults are the
// deployment's; tests point the payment centre at a loopback server and shorten the limits.
struct Transport {
  std::string payment_base = PAYMENT_URL;
  long connect_timeout_ms = 10000;
  long business_read_seconds = 90;  // a reply stalled this long (no byte received) fails
  long short_read_seconds = 30;     // the same for the user centre and the payment centre
  long storage_read_seconds = 60;   // the same for object-storage requests of an upload
};

struct Reply {
  long status = 0;   // HTTP status
  std::string body;  // raw body
  // Headers of the final response as received (name spelling kept), in order.
  std::vector<std::pair<std::string, std::string>> headers = {};
  // The body passed MAX_REPLY_BYTES and was not read to its end (body then holds nothing).
  bool too_large = false;
};

// The longest reply body the client reads into memory. The largest legitimate replies, the
// task records and timing manifests of a 12-hour source (tens of thousands of lines), stay
// well below 32 MiB; a longer body is refused as a malformed reply.
inline constexpr std::size_t MAX_REPLY_BYTES = 64u << 20;  // 64 MiB

class API {
 public:
  // Reads the base URLs from the environment now (trailing "/" removed), and a test trust
  // anchor from SSL_CERT_FILE or CURL_CA_BUNDLE when one is set.
  explicit API(std::string token = "");
  API(std::string token, Transport transport);

  // The transport of clients made without one (process-wide; for tests).
  static Transport default_transport();
  static void set_default_transport(Transport transport);

  const std::string& base() const { return base_; }
  const std::string& auth_base() const { return auth_base_; }
  const Transport& transport() const { return transport_; }

  // The token may be emptied by another thread while requests are under way; each request
  // reads it once.
  std::string token() const;
  void set_token(std::string token);
  bool has_token() const { return !token().empty(); }

  // Business-service request; returns the reply's "data" (null when absent).
  Json call(const std::string& method, const std::string& path, const std::string& task_id = "",
            const std::string& step_id = "", const Json* data = nullptr) const;
  // User-centre request; returns "data", or an empty object when it is absent or empty.
  Json auth(const std::string& path, const Json& data) const;
  // Payment-centre request ("goods/list", "order/create", "order/info").
  Json payment(const std::string& operation, const Json* data = nullptr) const;

  // The validation shared by the three protocols.
  static Json _response(const Reply& reply, const std::string& url);

  // The business service's requests by name; each returns the reply's "data".
  Json profile() const;                                  // GET /v1/user/profile
  Json tasks(long long page) const;                      // GET /v1/tasks?page={page}
  Json workflow() const;                                 // GET /v1/task-steps
  Json languages() const;                                // GET /v1/languages
  Json goods() const;                                    // GET /v1/goods
  Json create_task(const std::string& task_id, const Json& body) const;  // POST /v1/tasks
  Json delete_task(const std::string& task_id) const;    // DELETE /v1/tasks/{id}
  Json task(const std::string& task_id) const;           // GET /v1/tasks/{id}
  TaskRecord task_record(const std::string& task_id) const { return TaskRecord(task(task_id)); }
  // The task-level requests, sent in the name of the task's audio-prepare step.
  Json video_info(const std::string& task_id, const std::string& step_id) const;
  Json set_target_language(const std::string& task_id, const std::string& step_id, const Json& body) const;
  Json reserve(const std::string& task_id, const std::string& step_id, const Json& body) const;
  // POST /v1/tasks/{id}/steps/{endpoint}: starts the step; returns the step record.
  Json start(const std::string& task_id, const Json& step) const;
  // The step requests /v1/tasks/{id}/children/{step}/{suffix}.
  Json child_call(const std::string& task_id, const std::string& step_id, const std::string& suffix,
                  const Json* data = nullptr, const std::string& method = "POST") const;
  Json artifacts(const std::string& task_id, const std::string& step_id) const;  // GET …/artifacts
  Json upload_credentials(const std::string& task_id, const std::string& step_id, const Json& body) const;
  Json upload_complete(const std::string& task_id, const std::string& step_id, const Json& body) const;
  Json language_samples(const std::string& task_id, const std::string& step_id, const Json& body) const;
  Json material_manifest(const std::string& task_id, const std::string& step_id, const Json& body) const;
  Json composition_complete(const std::string& task_id, const std::string& step_id, const Json& body) const;
  Json client_failed(const std::string& task_id, const std::string& step_id, const Json& body) const;
  Json retry(const std::string& task_id, const std::string& step_id, const Json& body) const;

  // The user centre's sign-in requests by name.
  Json qr_code(const Json& body) const;         // /ucenter/login/wx/code
  Json qr_code_auth(const Json& body) const;    // /ucenter/login/wx/code/auth
  Json send_sms_code(const Json& body) const;   // /ucenter/login/sms/send/code
  Json sms_code_auth(const Json& body) const;   // /ucenter/login/sms/code/auth

  // Artifact transfer (the upload of an artifact is upload::upload_artifact).
  // Fetches the object of `key` listed in the step's artifact manifest (the given one, else
  // fetched) into `target`, verified and published atomically; answered from the disk when the
  // cache sidecar of `target` matches. Returns target.
  std::filesystem::path download(const std::string& task_id, const std::string& step_id, const std::string& key,
                                 const std::filesystem::path& target, const Json* manifest = nullptr) const;
  // SHA-256 of the file, 64 lower-case hex digits, read in 1 MiB blocks.
  static std::string digest(const std::filesystem::path& path);
  // Writes the cache sidecar "<path>.cache.json" of the file for the object key, atomically.
  static void cache_file(const std::filesystem::path& path, const std::string& key);

 private:
  std::string base_;
  std::string auth_base_;
  Transport transport_;
  std::string ca_file_;  // extra trust anchor, or empty
  mutable std::mutex token_mutex_;
  std::string token_;  // guarded by token_mutex_
};

}  // namespace dubloom::api
