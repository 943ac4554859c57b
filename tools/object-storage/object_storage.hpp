// A stand-in for Tencent Cloud Object Storage (the COS XML interface) on loopback HTTPS, for
// tests and the local cloud stand-in. It checks what the real service checks and keeps the
// objects as files under a store directory.
//
//   dubloom::object_storage::ObjectStorage storage({.store = dir});
//   storage.start();                              // 127.0.0.1, a free port, a test CA
//   storage.grant({.secret_id = "AKID…", .secret_key = "…", .token = "…",
//                  .bucket = "media-1250000000", .key = "tasks/t1/source.wav",
//                  .expires_at = now + 3600});
//   setenv("DUBLOOM_CONNECT_TO", storage.connect_to("media-1250000000", "ap-guangzhou"));
//   setenv("SSL_CERT_FILE", storage.ca_file());
//   ... the client uploads to https://media-1250000000.cos.ap-guangzhou.myqcloud.com/… ...
//   storage.stop();
//
// Requests are addressed as the real service is: virtual-hosted buckets,
// "<bucket>.cos.<region>.myqcloud.com", port 443 in the URL; clients reach the stand-in through
// libcurl's CONNECT_TO (the program's DUBLOOM_CONNECT_TO), so host names, TLS name checks and
// signatures stay those of production.
//
// Operations: PUT Object, GET Object, HEAD Object, DELETE Object, Initiate Multipart Upload
// (POST ?uploads), Upload Part (PUT ?partNumber&uploadId), Complete Multipart Upload (POST
// ?uploadId), Abort Multipart Upload (DELETE ?uploadId), List Multipart Uploads (GET /?uploads,
// the keys under the prefix a grant may touch). The port of the last start (kept in the store)
// is taken again when it is free. Each request is checked for:
//   - a known bucket host name;
//   - an Authorization header (or the same fields in the query string, as signed links carry
//     them) with q-sign-algorithm=sha1, q-ak of a granted secret id, q-sign-time equal to
//     q-key-time, the key time not expired and not in the future, "host" among the signed
//     headers, and q-signature equal to the signature computed from the request itself
//     (method, decoded path, the listed query parameters and headers);
//   - the grant's x-cos-security-token header (when the grant has a token), its expiry, its
//     bucket and its object key;
//   - on PUT Object and Upload Part: a Content-MD5 header (base64 of the body's MD5) that
//     matches the received body;
//   - part numbers 1…10000, a known UploadId for the key, and a Complete list that names at
//     least one part, in ascending order, each uploaded with the ETag given, and every part but
//     the last at least 1 MiB.
// A PUT is authorised before its body is read: a refused one stores nothing. Every answer
// carries x-cos-request-id, Date and Content-Length; HEAD and GET carry the object's ETag.
// Failures are answered as COS does: an XML <Error> with Code, Message, Resource, RequestId.
//
// Bodies are streamed to disk; nothing holds an object in memory. Parts of an upload's common
// size are written in place into one assembly file, so completing costs a rename; a refused or
// failed re-upload of such a part drops the earlier copy of that part (Complete then names it
// missing).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace dubloom::object_storage {

// A certificate authority and a server certificate signed by it for the given DNS names and IP
// addresses (wildcards such as "*.cos.ap-guangzhou.myqcloud.com" allowed), written as PEM files
// into `dir` (created when missing). Valid for 7 days. Throws std::runtime_error.
struct Certificates {
  std::filesystem::path ca_file;    // the trust anchor for clients
  std::filesystem::path cert_file;  // the server certificate
  std::filesystem::path key_file;   // its private key
};
Certificates make_test_certificates(const std::filesystem::path& dir, const std::vector<std::string>& names);

// The host names the made certificate covers by default: the COS domains of the mainland
// regions, localhost and 127.0.0.1.
std::vector<std::string> default_host_names();

// Temporary credentials the stand-in accepts, scoped as the business service scopes them.
struct Grant {
  std::string secret_id = {};
  std::string secret_key = {};
  std::string token = {};   // required as x-cos-security-token when not empty
  std::string bucket = {};  // e.g. "media-1250000000"
  std::string key = {};     // the one object key it may touch, or a prefix ending in "*"
  std::int64_t expires_at = 0;  // Unix seconds; requests after it are refused
};

enum class Operation {
  put_object, get_object, head_object, delete_object, initiate, upload_part, complete, abort, list_uploads, unknown
};
const char* operation_name(Operation operation);

// One injected fault. A fault matches a request by operation (std::nullopt: any), part number
// (Upload Part; 0: any) and object key (empty: any); it lets `skip` matching requests through,
// then hits the next `times` ones (-1: all). Faults apply after the request body was received
// and the request passed its checks; the first matching fault wins.
struct Fault {
  enum class Action {
    error,     // answer `status` with an XML error carrying `code` (none when nullopt)
    stall,     // wait `stall` (or until stop) and then answer normally
    drop,      // send the status line and headers, then close without a body byte
    cut_body,  // GET: send the headers and `cut_after` body bytes, then close
  };
  std::optional<Operation> operation;
  int part_number = 0;
  std::string key = {};
  int skip = 0;
  int times = 1;
  Action action = Action::error;
  int status = 500;
  std::optional<std::string> code = std::string("InternalError");
  std::chrono::milliseconds stall{0};
  std::uint64_t cut_after = 0;
};

// One request as the stand-in saw and answered it.
struct Request {
  Operation operation = Operation::unknown;
  std::string method = {};
  std::string host = {};
  std::string target = {};  // path and query as sent
  std::string key = {};     // decoded object key
  int part_number = 0;
  std::string upload_id = {};
  std::string content_md5 = {};
  bool has_security_token = false;
  std::uint64_t body_size = 0;
  int status = 0;       // the status answered (0 when the connection was dropped)
  std::string code = {};  // the error code answered, or ""
};

struct Options {
  std::filesystem::path store = {};  // objects live at <store>/<bucket>/<key>; created when missing
  // A given certificate and key (PEM); when empty a test CA and certificate for `host_names`
  // are made in <store>/.tls at start.
  std::filesystem::path cert_file = {};
  std::filesystem::path key_file = {};
  std::vector<std::string> host_names = default_host_names();
  std::string bind = "127.0.0.1";
  int port = 0;  // 0: a free port
  // The largest body of a PUT Object or an Upload Part; a larger one is refused with
  // EntityTooLarge without being stored. Tencent's limit is 5 GB.
  std::uint64_t max_body = 5ULL << 30;
};

class ObjectStorage {
 public:
  explicit ObjectStorage(Options options);
  ~ObjectStorage();  // stops
  ObjectStorage(const ObjectStorage&) = delete;
  ObjectStorage& operator=(const ObjectStorage&) = delete;

  // Binds and serves on threads of its own. Throws std::runtime_error when it cannot.
  void start();
  // Ends held stalls, closes the listener and waits for running requests.
  void stop();

  int port() const;
  // The trust anchor clients need: the made CA, or the given certificate when one was given.
  std::filesystem::path ca_file() const;

  // "<bucket>.cos.<region>.myqcloud.com"
  static std::string host(const std::string& bucket, const std::string& region);
  // The libcurl CONNECT_TO entry that sends https://<host>/… to this server:
  // "<host>:443:127.0.0.1:<port>" (the bind address).
  std::string connect_to(const std::string& bucket, const std::string& region) const;

  void grant(Grant grant);
  void revoke(const std::string& secret_id);

  void add_fault(Fault fault);
  void clear_faults();

  // A signed GET link to the object valid for `valid` from now (signed with the stand-in's
  // own credential, which reads every object).
  std::string download_link(const std::string& bucket, const std::string& region, const std::string& key,
                            std::chrono::seconds valid = std::chrono::seconds(3600)) const;
  // A signed PUT link for the object (for tools that upload without a grant, e.g. curl).
  std::string upload_link(const std::string& bucket, const std::string& region, const std::string& key,
                          std::chrono::seconds valid = std::chrono::seconds(3600)) const;

  // Where the object is stored; the object exists when the file does.
  std::filesystem::path object_path(const std::string& bucket, const std::string& key) const;
  bool has_object(const std::string& bucket, const std::string& key) const;

  std::vector<Request> requests() const;
  void clear_requests();
  // Multipart uploads initiated and neither completed nor aborted.
  std::size_t open_uploads() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace dubloom::object_storage
