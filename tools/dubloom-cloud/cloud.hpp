// The shared context of the stand-in's services: settings, the state store, the object store,
// the faults on demand and the cloud-step worker; and the refusal type every handler throws.
#pragma once

#include "common/json.hpp"
#include "faults.hpp"
#include "object_storage.hpp"
#include "store.hpp"

#include <httplib.h>

#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace dubloom::cloud {

// Production host names the stand-in answers for, reached through the client's
// connection-target setting.
inline constexpr const char* API_HOST = "api.dubloom.cn";
inline constexpr const char* USER_HOST = "user.dubloom.cn";
inline constexpr const char* PAY_HOST = "pay.dubloom.cn";
// The bucket and region of the stored artifacts.
inline constexpr const char* BUCKET = "dubloom-media-1250000000";
inline constexpr const char* REGION = "ap-shanghai";

struct Settings {
  std::filesystem::path data;       // the data directory
  int port = 0;                     // 0: any free port
  int timing_version = 7;           // plan version of tasks that set none
  double qr_scan_seconds = 3.0;     // a QR code becomes scanned this long after it was issued (< 0: never)
  double payment_seconds = 5.0;     // an order becomes paid this long after creation (< 0: never)
  double link_seconds = 600.0;      // lifetime of signed download links
  double credential_seconds = 900;  // lifetime of temporary upload keys
  long long initial_points = 1000;  // points of a new account
  long long points_per_minute = 10;
  std::string espeak = "espeak-ng";  // the speech synthesiser program
};

// A refusal in the service's own shape: the HTTP status, the service code and its message.
struct Refusal : std::runtime_error {
  Refusal(int status, std::string code, std::string message)
      : std::runtime_error(message), status(status), code(std::move(code)) {}
  int status;
  std::string code;
};

class Worker;

// The service requests answered since the start, oldest first, for tests that check what the
// client asked for: {"kind", "status", "artifact"} ("artifact" when the body names one).
class Journal {
 public:
  void add(Json entry) {
    std::lock_guard lock(mutex_);
    entries_.push_back(std::move(entry));
  }
  Json list() const {
    std::lock_guard lock(mutex_);
    return Json(entries_);
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Json> entries_;
};

struct Cloud {
  Settings settings;
  Store store;
  object_storage::ObjectStorage& objects;
  Faults faults;
  Journal journal;
  Worker* worker = nullptr;
  std::string admin_token;

  std::string auth_url;  // where the user centre is reached (for QR links)

  Cloud(Settings settings, object_storage::ObjectStorage& objects)
      : settings(std::move(settings)), store(this->settings.data / "state.sqlite3"), objects(objects) {}
};

// The body of a request as a JSON object; an empty body is an empty object. Anything else
// is refused as a malformed request.
Json request_body(const httplib::Request& request);

// Seconds since the epoch, as a double.
double now();
// "YYYY-MM-DD HH:MM:SS" of a time in UTC+8 (the services' wall clock).
std::string china_time(double seconds);

// The account of a login token; throws Refusal 401 "UNAUTHORIZED" for an unknown token.
Json account_of_token(Cloud& cloud, const std::string& token);
// Records the stored object's digest and size (for the artifact manifests).
void record_object(Cloud& cloud, const std::string& key);
// The packages on sale: {"goods_uuid", "name", "amount", "num", "is_unlimited"}.
const Json& goods_catalogue();
// A random token of the given number of bytes, as hex digits.
std::string random_hex(int bytes);
// Writes the log line (stderr) with a time stamp.
void log(const std::string& line);

// Each service registers its routes on the server.
void business_routes(Cloud& cloud, httplib::Server& server);
void user_centre_routes(Cloud& cloud, httplib::Server& server);
void payment_routes(Cloud& cloud, httplib::Server& server);
void admin_routes(Cloud& cloud, httplib::Server& server);

}  // namespace dubloom::cloud
