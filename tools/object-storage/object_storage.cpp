// The stand-in's server: requests, their checks and the stored objects.
#include "object_storage.hpp"

#include "absolute_targets.hpp"
#include "common/digest.hpp"
#include "cos_signature.hpp"
#include "platform/digest.hpp"

#include <httplib.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <fstream>
#include <map>
#include <mutex>
#include <regex>
#include <stdexcept>
#include <thread>

namespace fs = std::filesystem;

namespace dubloom::object_storage {

namespace {

// ---- small helpers ---------------------------------------------------------------------------

std::string xml_escape(const std::string& text) {
  // Escapes quotes as well, so an ETag's quotation marks come out as entities; complete turns them
  // back before it compares.
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

std::string iso_time() {
  char text[32];
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  // gmtime_r fills our own struct; plain gmtime shares one buffer between the server's worker
  // threads.
  gmtime_r(&now, &utc);
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S.000Z", &utc);
  return text;
}

std::int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Gives two digits per byte: random_hex(4) is 8 characters long.
std::string random_hex(std::size_t bytes) {
  std::string data(bytes, '\0');
  platform::random_bytes(data.data(), bytes);
  return to_hex(data);
}

constexpr std::uint64_t MAX_XML_BODY = 4 << 20;  // a Complete list of 10,000 parts is about 1 MB

// An answer that turns a request down. The checks return it, and the caller writes it both to the
// response and to the request's record.
struct Refusal {
  int status;
  std::string code;
  std::string message;
};

}  // namespace

// ---- public helpers --------------------------------------------------------------------------

const char* operation_name(Operation operation) {
  switch (operation) {
    case Operation::put_object: return "PutObject";
    case Operation::get_object: return "GetObject";
    case Operation::head_object: return "HeadObject";
    case Operation::initiate: return "InitiateMultipartUpload";
    case Operation::upload_part: return "UploadPart";
    case Operation::complete: return "CompleteMultipartUpload";
    case Operation::abort: return "AbortMultipartUpload";
    case Operation::list_uploads: return "ListMultipartUploads";
    case Operation::delete_object: return "DeleteObject";
    case Operation::unknown: break;
  }
  // Stands after the switch, not in a default, so the compiler can still warn when a new Operation
  // has no name here.
  return "Unknown";
}

std::string ObjectStorage::host(const std::string& bucket, const std::string& region) {
  return bucket + ".cos." + region + COS_SUFFIX;
}

// ---- the server ------------------------------------------------------------------------------

// Where an uploaded part's bytes are: parts of the upload's common size are written straight
// into one assembly file at (number - 1) × size, so that completing the usual upload costs a
// rename; others have a file of their own.
struct Part {
  std::string etag;  // quoted hex MD5
  // Either the assembly file, shared with other parts of the upload, or a file that holds this
  // part alone.
  fs::path file;
  // Where the bytes begin in file: with parts of 5 MiB, part 3 lies at 10485760. It is 0 for a
  // part with its own file.
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
  bool in_assembly = false;
};

// A multipart upload between Initiate and Complete or Abort. Its files lie in a directory named
// after its id under .uploads.
struct Upload {
  std::string bucket;
  std::string key;
  // Stays 0 until a part arrives and then never changes, since offsets in the assembly file are
  // computed from it.
  std::uint64_t part_size = 0;  // the size of the first part received
  std::map<int, Part> parts;
  std::string initiated;  // ISO 8601, UTC
};

// Appends `size` bytes of the file from `offset` to `out`, inside the kernel where it can.
bool append_range(int out, const fs::path& file, std::uint64_t offset, std::uint64_t size) {
  const int in = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return false;
  // copy_file_range moves this offset forward itself, while the null output offset makes it write
  // at out's own position and advance that, so successive calls append.
  loff_t from = static_cast<loff_t>(offset);
  bool ok = true;
  while (ok && size > 0) {
    const ssize_t moved = ::copy_file_range(in, &from, out, nullptr, size, 0);
    // Zero means the source ended before size bytes were copied. It counts as failure, else the
    // loop would never end.
    ok = moved > 0;
    if (ok) size -= static_cast<std::uint64_t>(moved);
  }
  ::close(in);
  return ok;
}

// Everything the server keeps. Requests run on the server's worker threads, so the mutex guards
// the members from stopping_cv down to etags; it is not recursive, so no method that locks it may
// be called while it is held. Disk work on bodies is mostly done outside it.
struct ObjectStorage::State {
  Options options;
  fs::path ca_file;
  std::unique_ptr<httplib::SSLServer> server;
  std::thread thread;
  int port = 0;
  bool started = false;
  // Set once in the constructor and not changed afterwards, so it is read without the lock.
  Grant link_grant;  // the stand-in's own credential for signed links

  mutable std::mutex mutex;
  std::condition_variable stopping_cv;
  // Tells stalled requests to give up; start clears it again so that stalls work after a restart.
  bool stopping = false;
  std::vector<Grant> grants;
  std::vector<Fault> faults;
  std::vector<Request> requests;
  std::map<std::string, Upload> uploads;  // by UploadId
  // Needed because the ETag of a multipart object is random and cannot be computed from the file
  // again. It lives in memory: an object found on disk without an entry is answered with its MD5.
  std::map<std::string, std::string> etags;  // "<bucket>/<key>": the ETag answered when it was stored
  // Atomic because body files get their names without the mutex.
  std::atomic<std::uint64_t> incoming_serial{0};

  fs::path incoming_dir() const { return options.store / ".incoming"; }
  fs::path uploads_dir() const { return options.store / ".uploads"; }

  // Builds a link that authorise accepts: host is the one signed header, no parameters are signed,
  // and the start lies 60 seconds back to allow for a clock that runs behind.
  std::string signed_link(const std::string& method, const std::string& bucket, const std::string& region,
                          const std::string& key, std::chrono::seconds valid) const {
    const std::int64_t now = now_seconds();
    const std::string key_time = std::to_string(now - 60) + ";" + std::to_string(now + valid.count());
    const std::string h = ObjectStorage::host(bucket, region);
    const auto headers = canonical({{"host", h}});
    // The key is signed as it is, while the address carries it encoded. The server decodes the
    // path before authorise signs it again, so both sides sign the same text.
    const std::string sig = signature(link_grant.secret_key, key_time, method, "/" + key, {}, headers);
    std::string path;
    // Encoded segment by segment, so the slashes between segments stay slashes.
    for (const auto& segment : split(key, '/')) path += "/" + encode(segment);
    return "https://" + h + path + "?q-sign-algorithm=sha1&q-ak=" + encode(link_grant.secret_id) +
           "&q-sign-time=" + encode(key_time) + "&q-key-time=" + encode(key_time) +
           "&q-header-list=host&q-url-param-list=&q-signature=" + sig;
  }

  // The bucket of a host name of the form "<bucket>.cos.<region>.myqcloud.com", or "".
  static std::string bucket_of(std::string host) {
    // Cuts off a port such as :8443, but leaves a bracketed IPv6 address alone, where a colon may
    // be part of the address.
    if (auto colon = host.rfind(':'); colon != std::string::npos && host.find(']') == std::string::npos)
      host = host.substr(0, colon);
    host = lower(host);
    const auto cos = host.find(".cos.");
    // The text before .cos. must not be empty and the host must end in the service's domain; a
    // bare localhost gives "" and is answered with NoSuchBucket.
    if (cos == std::string::npos || cos == 0 || host.size() < std::strlen(COS_SUFFIX) ||
        host.compare(host.size() - std::strlen(COS_SUFFIX), std::string::npos, COS_SUFFIX) != 0)
      return "";
    std::string bucket = host.substr(0, cos);
    for (char c : bucket) {
      // Without dots or slashes a bucket is a single directory name, and it can't coincide with
      // .incoming, .uploads or .tls in the same store.
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') return "";
    }
    return bucket;
  }

  static bool key_allowed(const Grant& grant, const std::string& key) {
    if (!grant.key.empty() && grant.key.back() == '*')
      return key.compare(0, grant.key.size() - 1, grant.key, 0, grant.key.size() - 1) == 0;
    return key == grant.key;
  }

  static bool safe_key(const std::string& key) {
    // Keys become paths under the store. A segment of ".." would climb out of the bucket's
    // directory, and an empty one or "." would let two keys name the same file, so "a//b" and "a/"
    // are refused.
    if (key.empty() || key.size() > 850) return false;
    for (const auto& segment : split(key, '/')) {
      if (segment.empty() || segment == "." || segment == "..") return false;
    }
    return key.find('\0') == std::string::npos;
  }

  // Checks the request's signature and rights; returns the refusal, if any.
  std::optional<Refusal> authorise(const httplib::Request& req, const std::string& bucket, const std::string& key,
                                   bool reading) {
    // The q- fields go into one map whether they came in the query, as in a signed link, or in the
    // Authorization header, so the checks below serve both forms.
    std::map<std::string, std::string> auth;
    const bool in_query = req.has_param("q-sign-algorithm");
    if (in_query) {
      for (const auto& [name, value] : req.params) {
        if (name.rfind("q-", 0) == 0) auth[name] = value;
      }
    } else {
      if (!req.has_header("Authorization")) return Refusal{403, "AccessDenied", "Access Denied."};
      for (const auto& field : split(req.get_header_value("Authorization"), '&')) {
        const auto eq = field.find('=');
        if (eq == std::string::npos) return Refusal{400, "InvalidArgument", "Malformed Authorization."};
        auth[field.substr(0, eq)] = field.substr(eq + 1);
      }
    }
    for (const char* name : {"q-sign-algorithm", "q-ak", "q-sign-time", "q-key-time", "q-header-list",
                             "q-url-param-list", "q-signature"}) {
      // A field may be present and empty, as q-url-param-list is in the links made here; only a
      // missing one is refused.
      if (!auth.count(name)) return Refusal{403, "AccessDenied", std::string("Missing ") + name + "."};
    }
    if (auth["q-sign-algorithm"] != "sha1") return Refusal{400, "InvalidArgument", "Unsupported algorithm."};
    if (auth["q-sign-time"] != auth["q-key-time"])
      return Refusal{403, "AccessDenied", "q-sign-time and q-key-time differ."};
    const auto times = split(auth["q-key-time"], ';');
    std::int64_t start = 0, end = 0;
    try {
      // Exactly two times are needed, "start;end". The exception joins the path of an unreadable
      // number, so both get the same answer.
      if (times.size() != 2) throw std::invalid_argument("key time");
      start = std::stoll(times[0]);
      end = std::stoll(times[1]);
    } catch (const std::exception&) {
      return Refusal{403, "AccessDenied", "Malformed key time."};
    }
    const std::int64_t now = now_seconds();
    if (now > end) return Refusal{403, "AccessDenied", "Request has expired"};
    // Five seconds of tolerance for a client whose clock is slightly ahead.
    if (start > now + 5) return Refusal{403, "AccessDenied", "Request is not yet valid."};

    // A copy, so the lock can be dropped here and a revoke meanwhile doesn't disturb the rest of
    // the check.
    std::optional<Grant> grant;
    {
      std::lock_guard lock(mutex);
      if (auth["q-ak"] == link_grant.secret_id) {
        grant = link_grant;
      } else {
        for (const auto& g : grants) {
          // The loop doesn't stop at a match, so when one id was granted twice the later grant
          // counts.
          if (g.secret_id == auth["q-ak"]) grant = g;
        }
      }
    }
    if (!grant) return Refusal{403, "InvalidAccessKeyId", "The access key Id format you provided is invalid."};
    // A grant without a token needs none. Otherwise a query-signed request may carry it as a
    // parameter, and the header is read when that is absent.
    if (!grant->token.empty()) {
      const std::string token = in_query && req.has_param("x-cos-security-token")
                                    ? req.get_param_value("x-cos-security-token")
                                    : req.get_header_value("x-cos-security-token");
      if (token != grant->token) return Refusal{403, "InvalidAccessKeyId", "The security token is invalid."};
    }
    if (now > grant->expires_at) return Refusal{400, "ExpiredToken", "The provided token has expired."};

    // The signature, from the request itself.
    std::vector<std::pair<std::string, std::string>> headers, params;
    bool host_signed = false;
    for (const auto& name : split(auth["q-header-list"], ';')) {
      // Host must be among the signed headers because the bucket is read from it; otherwise a
      // signature made for one bucket would fit another.
      if (name == "host") host_signed = true;
      if (!req.has_header(name.c_str())) return Refusal{403, "AccessDenied", "A signed header is missing."};
      headers.emplace_back(name, req.get_header_value(name.c_str()));
    }
    if (!host_signed) return Refusal{403, "AccessDenied", "The host header must be signed."};
    std::map<std::string, std::string> lower_params;
    // The signed list names parameters in lower case, so they are looked up that way. emplace
    // keeps the first of two names that differ only in case.
    for (const auto& [name, value] : req.params) lower_params.emplace(lower(name), value);
    for (const auto& name : split(auth["q-url-param-list"], ';')) {
      auto it = lower_params.find(name);
      // A parameter listed as signed but absent from the request is refused before any signature
      // is computed.
      if (it == lower_params.end()) return Refusal{403, "AccessDenied", "A signed parameter is missing."};
      params.emplace_back(name, it->second);
    }
    // Computed from the request as it arrived, so a changed method, path or signed value gives
    // another result than the client sent.
    const std::string expected =
        signature(grant->secret_key, auth["q-key-time"], req.method, req.path, canonical(params), canonical(headers));
    if (expected != auth["q-signature"]) {
      return Refusal{403, "SignatureDoesNotMatch",
                     "The request signature we calculated does not match the signature you provided."};
    }
    // The credential behind signed links has no bucket of its own and skips this test; its links
    // are bound to one host and key by their signature.
    const bool link_credential = grant->secret_id == link_grant.secret_id;
    if (!link_credential && (grant->bucket != bucket || !key_allowed(*grant, key)))
      return Refusal{403, "AccessDenied", "Access Denied."};
    (void)reading;
    return std::nullopt;
  }

  // Finds the first fault, in the order added, that fits the request, and counts it down. With
  // skip 1 and times 2, the first fitting request passes, the next two get the fault, and then
  // times is 0 and it is passed over. A negative times is never counted down and so lasts until
  // clear_faults.
  std::optional<Fault> take_fault(Operation operation, int part_number, const std::string& key) {
    std::lock_guard lock(mutex);
    for (auto& fault : faults) {
      if (fault.operation && *fault.operation != operation) continue;
      // Part number 0 fits any part; requests other than part uploads pass 0 themselves.
      if (fault.part_number != 0 && fault.part_number != part_number) continue;
      if (!fault.key.empty() && fault.key != key) continue;
      if (fault.times == 0) continue;
      if (fault.skip > 0) {
        --fault.skip;
        // A skipped request goes on to the later faults, so one of those may still apply.
        continue;
      }
      if (fault.times > 0) --fault.times;
      return fault;
    }
    return std::nullopt;
  }

  void record(Request request) {
    std::lock_guard lock(mutex);
    requests.push_back(std::move(request));
  }

  // Sleeps for the limit or until stop. The mutex is released meanwhile, so a stalled request
  // doesn't hold up the others, and the predicate catches a stop that came before the wait began.
  void wait(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex);
    stopping_cv.wait_for(lock, limit, [&] { return stopping; });
  }

  // An id in the form Tencent's have (base64 of 24 random bytes, no padding needed).
  static std::string request_id() {
    std::string bytes(24, '\0');
    platform::random_bytes(bytes.data(), bytes.size());
    return to_base64(bytes);
  }

  // What every answer carries, as Tencent's do.
  static void common_headers(httplib::Response& res) {
    // An error answer already set its id and repeats it in the body, so it must not be replaced
    // here.
    if (!res.has_header("x-cos-request-id")) res.set_header("x-cos-request-id", request_id());
    char date[64];
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S GMT", &utc);
    res.set_header("Date", date);
    res.set_header("Server", "tencent-cos");
    if (!res.has_header("Content-Length") && !res.content_provider_ && res.body.empty())
      res.set_header("Content-Length", "0");
  }

  static void answer_error(httplib::Response& res, int status, const std::optional<std::string>& code,
                           const std::string& message, const std::string& resource) {
    std::string body = "<?xml version='1.0' encoding='utf-8' ?>\n<Error>\n";
    // The code is optional, so an injected failure can be an error document without a Code
    // element.
    if (code) body += "\t<Code>" + xml_escape(*code) + "</Code>\n";
    const std::string id = request_id();
    body += "\t<Message>" + xml_escape(message) + "</Message>\n\t<Resource>" + xml_escape(resource) +
            "</Resource>\n\t<RequestId>" + id + "</RequestId>\n</Error>";
    res.status = status;
    res.set_header("x-cos-request-id", id);
    res.set_content(body, "application/xml");
  }

  // Applies a fault; true when it produced the answer.
  bool apply(const std::optional<Fault>& fault, httplib::Response& res, Request& info, const std::string& resource) {
    if (!fault) return false;
    switch (fault->action) {
      case Fault::Action::stall:
        wait(fault->stall);
        // A stall only delays: the caller then handles the request as usual.
        return false;
      case Fault::Action::error:
        answer_error(res, fault->status, fault->code, "Injected failure.", resource);
        // The callers leave their normal work out once this returns true, so the outcome has to be
        // put on record here.
        info.status = fault->status;
        info.code = fault->code.value_or("");
        return true;
      case Fault::Action::drop:
      case Fault::Action::cut_body:
        break;
    }
    // Headers then a body cut short: the provider promises more than it delivers.
    const std::uint64_t cut = fault->action == Fault::Action::drop ? 0 : fault->cut_after;
    res.status = 200;
    // With cut_after at 1000 the answer announces 1049576 bytes, sends 1000 and then fails the
    // provider, which breaks the connection. A drop has a cut of 0 and sends headers alone.
    res.set_content_provider(
        static_cast<std::size_t>(cut + 1024 * 1024), "application/octet-stream",
        [cut](std::size_t offset, std::size_t, httplib::DataSink& sink) {
          if (offset >= cut) return false;
          std::string chunk(static_cast<std::size_t>(std::min<std::uint64_t>(cut - offset, 65536)), 'x');
          return sink.write(chunk.data(), chunk.size());
        });
    // Status 0 on the record stands for an answer that was not delivered whole, although the
    // client saw a 200.
    info.status = 0;
    return true;
  }

  // Receives a request body into a file at an offset (by default a fresh file under
  // .incoming); returns where it went, its size and MD5.
  struct Received {
    fs::path path;
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
    std::string md5;  // raw 16 bytes
    bool ok = true;
    // False for bytes written into an assembly file, which cleanup must leave alone because it
    // holds other parts too.
    bool own_file = true;  // removed after the request unless kept
    bool too_large = false;  // cut off at the size limit
  };
  Received receive(const httplib::ContentReader& reader, const fs::path& into = {}, std::uint64_t offset = 0) {
    Received got;
    got.own_file = into.empty();
    // The serial keeps names apart within one run; the random part keeps them apart from files an
    // earlier run left behind.
    got.path = got.own_file ? incoming_dir() / (std::to_string(incoming_serial++) + "-" + random_hex(4)) : into;
    got.offset = offset;
    // Only a fresh file is truncated. Doing so to an assembly file would wipe out the parts
    // already in it.
    const int fd = ::open(got.path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (got.own_file ? O_TRUNC : 0), 0644);
    got.ok = fd >= 0;
    platform::Digest md5(platform::DigestAlgorithm::md5);
    reader([&](const char* data, std::size_t size) {
      // Checked before the block is written, so no byte beyond the limit reaches the disk, even
      // when the request stated no length.
      if (got.size + size > options.max_body) {
        got.too_large = true;
        return false;
      }
      md5.update(data, size);
      std::size_t done = 0;
      while (got.ok && done < size) {
        // pwrite takes its position with each call, so parts of one upload can be received at the
        // same time without sharing a file position. It may write less than asked; the loop
        // continues from done.
        const ssize_t n = ::pwrite(fd, data + done, size - done, static_cast<off_t>(offset + got.size + done));
        got.ok = n > 0;
        if (got.ok) done += static_cast<std::size_t>(n);
      }
      // Grows only after the whole block is written, since the write position above is offset +
      // got.size + done.
      got.size += size;
      // False ends the reading. If the file could not be opened, that happens after the first
      // block.
      return got.ok;
    });
    if (fd >= 0 && ::close(fd) != 0) got.ok = false;
    got.md5 = md5.finish();
    return got;
  }

  static std::optional<Refusal> check_md5(const httplib::Request& req, const Received& body) {
    if (!req.has_header("Content-MD5")) return Refusal{400, "MissingContentMD5", "Missing required header Content-MD5."};
    const std::string sent = req.get_header_value("Content-MD5");
    const std::string computed =
        to_base64(body.md5);
    // The base64 form of a 16-byte MD5 is 24 characters long. Another length is a malformed
    // digest, not a wrong one, and gets a different code.
    if (sent.size() != 24) return Refusal{400, "InvalidDigest", "The Content-MD5 you specified is not valid."};
    if (sent != computed)
      return Refusal{400, "BadDigest", "The Content-MD5 you specified did not match what we received."};
    return std::nullopt;
  }

  static std::string etag_of(const std::string& raw_md5) {
    return "\"" + to_hex(raw_md5) + "\"";
  }

  // The common start of every request: bucket, key, info record.
  struct Context {
    std::string bucket;
    std::string key;
    std::string resource;
    Request info;
  };
  Context context(const httplib::Request& req, Operation operation) {
    Context c;
    c.info.operation = operation;
    c.info.method = req.method;
    c.info.host = req.get_header_value("Host");
    c.info.target = req.target;
    c.bucket = bucket_of(c.info.host);
    // The key is the path without its leading slash, "/a/b.wav" giving "a/b.wav". A bare "/" gives
    // an empty key, which admit refuses.
    c.key = req.path.size() > 1 ? req.path.substr(1) : "";
    c.info.key = c.key;
    c.info.content_md5 = req.get_header_value("Content-MD5");
    // Puts on record whether a token came along, not the token itself.
    c.info.has_security_token = req.has_header("x-cos-security-token") || req.has_param("x-cos-security-token");
    c.info.upload_id = req.get_param_value("uploadId");
    c.resource = c.bucket + "/" + c.key;
    return c;
  }

  // Refuses the request unless bucket and key are sound and it is authorised.
  bool admit(const httplib::Request& req, httplib::Response& res, Context& c, bool reading) {
    // Bucket and key are checked first, so a request that names no valid object gets its own
    // answer whatever its signature. On refusal the response and the record are filled in, and the
    // caller just has to store the record.
    std::optional<Refusal> refusal;
    if (c.bucket.empty()) {
      refusal = Refusal{404, "NoSuchBucket", "The specified bucket does not exist."};
    } else if (!safe_key(c.key)) {
      refusal = Refusal{400, "InvalidURI", "Invalid object key."};
    } else {
      refusal = authorise(req, c.bucket, c.key, reading);
    }
    if (!refusal) return true;
    answer_error(res, refusal->status, refusal->code, refusal->message, c.resource);
    c.info.status = refusal->status;
    c.info.code = refusal->code;
    return false;
  }

  void refuse(httplib::Response& res, Context& c, const Refusal& refusal) {
    answer_error(res, refusal.status, refusal.code, refusal.message, c.resource);
    c.info.status = refusal.status;
    c.info.code = refusal.code;
  }

  // Expects a key that passed safe_key, as it is joined to the path unchanged; its slashes become
  // directories.
  fs::path object_path(const std::string& bucket, const std::string& key) const {
    return options.store / bucket / fs::path(key);
  }

  // Publishes a received file as the object, atomically.
  void publish(const fs::path& file, const std::string& bucket, const std::string& key, const std::string& etag) {
    const fs::path target = object_path(bucket, key);
    fs::create_directories(target.parent_path());
    // Received files lie under the same store, so this is a rename and not a copy: a reader finds
    // the old object or the new one, never half of one.
    fs::rename(file, target);
    std::lock_guard lock(mutex);
    etags[bucket + "/" + key] = etag;
  }

  // The ETag of a stored object: as it was answered when stored, else its MD5.
  std::string etag_of_object(const std::string& bucket, const std::string& key, const fs::path& file) {
    {
      // Held for the lookup only; hashing a large file under it would stop all other requests.
      std::lock_guard lock(mutex);
      if (auto it = etags.find(bucket + "/" + key); it != etags.end()) return it->second;
    }
    platform::Digest md5(platform::DigestAlgorithm::md5);
    std::ifstream in(file, std::ios::binary);
    std::vector<char> block(1 << 20);
    // The last read is usually short and fails, yet gcount tells how much it got. A file of 2.5
    // MiB takes two full blocks and then one of half a MiB.
    while (in.read(block.data(), static_cast<std::streamsize>(block.size())) || in.gcount() > 0)
      md5.update(block.data(), static_cast<std::size_t>(in.gcount()));
    return etag_of(md5.finish());
  }

  void handle_put(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
    const bool is_part = req.has_param("partNumber") || req.has_param("uploadId");
    Context c = context(req, is_part ? Operation::upload_part : Operation::put_object);
    if (is_part) {
      try {
        c.info.part_number = std::stoi(req.get_param_value("partNumber"));
      } catch (const std::exception&) {
        // An unreadable number becomes -1, which fails the range check after the body has been
        // read.
        c.info.part_number = -1;
      }
    }
    // Nothing is stored for a request that is not allowed, nor beyond the size limit.
    res.set_header("Connection", "close");  // until the body is read
    if (!admit(req, res, c, false)) return record(std::move(c.info));
    if (req.has_header("Content-Length")) {
      std::uint64_t length = 0;
      try {
        length = std::stoull(req.get_header_value("Content-Length"));
      } catch (const std::exception&) {
        // A length that can't be read counts as the largest possible and is refused as too large.
        length = UINT64_MAX;
      }
      if (length > options.max_body) {
        refuse(res, c, {400, "EntityTooLarge", "Your proposed upload exceeds the maximum allowed object size."});
        return record(std::move(c.info));
      }
    }
    // A part of the upload's common size goes straight to its place in the assembly file.
    fs::path assembly;
    std::uint64_t offset = 0;
    // The range is tested before the offset is computed, as part number 0 would make the unsigned
    // subtraction wrap around. Parts outside it go to a file of their own and are refused later.
    if (is_part && c.info.part_number >= 1 && c.info.part_number <= 10000 && req.has_header("Content-Length")) {
      std::uint64_t length = 0;
      try {
        length = std::stoull(req.get_header_value("Content-Length"));
      } catch (const std::exception&) {
      }
      std::lock_guard lock(mutex);
      auto it = uploads.find(c.info.upload_id);
      if (length > 0 && it != uploads.end()) {
        // The first part to arrive sets the common size. If that is the short last part, the
        // full-sized ones don't match it and get their own files, which costs a copy in complete
        // but gives the same object.
        if (it->second.part_size == 0) it->second.part_size = length;
        if (length == it->second.part_size) {
          assembly = uploads_dir() / c.info.upload_id / "assembly";
          offset = (static_cast<std::uint64_t>(c.info.part_number) - 1) * length;
          // Dropped before the first new byte is written, so that complete can't accept the old
          // ETag for a region that is being overwritten.
          it->second.parts.erase(c.info.part_number);  // its bytes are about to be replaced
        }
      }
    }
    Received body = receive(reader, assembly, offset);
    res.headers.erase("Connection");
    c.info.body_size = body.size;
    bool kept = false;
    auto cleanup = [&] {
      std::error_code ignored;
      // Removes a body that was not stored. After publish the file has moved and the removal finds
      // nothing, which is ignored; kept does the same job for a part moved into its upload.
      if (body.own_file && !kept) fs::remove(body.path, ignored);
    };
    {
      std::optional<Refusal> refusal;
      if (body.too_large)
        refusal = Refusal{400, "EntityTooLarge", "Your proposed upload exceeds the maximum allowed object size."};
      if (!refusal) refusal = check_md5(req, body);
      if (!refusal && !body.ok) refusal = Refusal{500, "InternalError", "Cannot store the body."};
      if (!refusal && is_part) {
        if (c.info.part_number < 1 || c.info.part_number > 10000) {
          refusal = Refusal{400, "InvalidArgument", "Part number must be an integer between 1 and 10000."};
        } else {
          // Looked up again, since the upload may have been completed or aborted while the body
          // came in; bucket and key must be those it was opened for.
          std::lock_guard lock(mutex);
          auto it = uploads.find(c.info.upload_id);
          if (it == uploads.end() || it->second.bucket != c.bucket || it->second.key != c.key)
            refusal = Refusal{404, "NoSuchUpload", "The specified upload does not exist."};
        }
      }
      if (refusal) {
        refuse(res, c, *refusal);
      } else if (!apply(take_fault(c.info.operation, c.info.part_number, c.key), res, c.info, c.resource)) {
        const std::string etag = etag_of(body.md5);
        if (is_part) {
          std::lock_guard lock(mutex);
          // A third lookup, because the fault applied just before may have stalled for a while.
          // The lock can't be held across it, as take_fault and wait take it themselves.
          auto it = uploads.find(c.info.upload_id);
          if (it == uploads.end()) {
            refuse(res, c, {404, "NoSuchUpload", "The specified upload does not exist."});
          } else if (!body.own_file) {
            // The bytes are already in place, so recording the part is all that is left. Until now
            // complete could not find it.
            it->second.parts[c.info.part_number] = Part{etag, body.path, body.offset, body.size, true};
          } else {
            const fs::path part = uploads_dir() / c.info.upload_id / std::to_string(c.info.part_number);
            // Moved under the lock while the upload is still listed. Abort removes it from the
            // list before it deletes the directory, so the directory is still there.
            fs::rename(body.path, part);
            kept = true;
            // Replaces an earlier part with the same number, so the last one to finish counts.
            it->second.parts[c.info.part_number] = Part{etag, part, 0, body.size, false};
          }
        } else {
          publish(body.path, c.bucket, c.key, etag);
        }
        // Still 0 unless the upload vanished just above and the request was refused with 404.
        if (c.info.status == 0) {
          res.status = 200;
          res.set_header("ETag", etag);
          c.info.status = 200;
        }
      }
    }
    cleanup();
    record(std::move(c.info));
  }

  // List Multipart Uploads (GET /?uploads) of the keys under a prefix the grant may touch.
  void list_uploads(const httplib::Request& req, httplib::Response& res) {
    Context c = context(req, Operation::list_uploads);
    const std::string prefix = req.get_param_value("prefix");
    // The prefix stands in for the key, as the request path is just "/"; the record and error
    // answers then show what was asked for.
    c.key = prefix;
    c.info.key = prefix;
    if (c.bucket.empty()) {
      refuse(res, c, {404, "NoSuchBucket", "The specified bucket does not exist."});
    } else if (auto refusal = authorise(req, c.bucket, prefix, true)) {
      refuse(res, c, *refusal);
    } else {
      std::string body = "<?xml version='1.0' encoding='utf-8' ?>\n<ListMultipartUploadsResult>\n\t<Bucket>" +
                         xml_escape(c.bucket) + "</Bucket>\n\t<Encoding-Type/>\n\t<KeyMarker/>\n\t<UploadIdMarker/>\n"
                         "\t<NextKeyMarker/>\n\t<NextUploadIdMarker/>\n\t<MaxUploads>1000</MaxUploads>\n"
                         "\t<IsTruncated>false</IsTruncated>\n\t<Prefix>" + xml_escape(prefix) + "</Prefix>\n";
      // Held while the list is built, so it shows the uploads of a single moment.
      std::lock_guard lock(mutex);
      for (const auto& [id, upload] : uploads) {
        if (upload.bucket != c.bucket || upload.key.compare(0, prefix.size(), prefix) != 0) continue;
        body += "\t<Upload>\n\t\t<Key>" + xml_escape(upload.key) + "</Key>\n\t\t<UploadId>" + id +
                "</UploadId>\n\t\t<StorageClass>STANDARD</StorageClass>\n\t\t<Initiated>" + upload.initiated +
                "</Initiated>\n\t</Upload>\n";
      }
      body += "</ListMultipartUploadsResult>";
      res.status = 200;
      c.info.status = 200;
      res.set_content(body, "application/xml");
    }
    record(std::move(c.info));
  }

  void handle_get(const httplib::Request& req, httplib::Response& res, bool head) {
    // A listing goes to the bucket itself, so it is split off before the path is treated as an
    // object key.
    if (!head && req.path == "/" && req.has_param("uploads")) return list_uploads(req, res);
    Context c = context(req, head ? Operation::head_object : Operation::get_object);
    if (admit(req, res, c, true) && !apply(take_fault(c.info.operation, 0, c.key), res, c.info, c.resource)) {
      const fs::path file = object_path(c.bucket, c.key);
      std::error_code error;
      const auto size = fs::file_size(file, error);
      // A key that is only the beginning of others is a directory here: with "a/b" stored, "a" is
      // answered with NoSuchKey.
      if (error || !fs::is_regular_file(file)) {
        refuse(res, c, {404, "NoSuchKey", "The specified key does not exist."});
      } else {
        res.status = 200;
        c.info.status = 200;
        res.set_header("ETag", etag_of_object(c.bucket, c.key, file));
        if (size == 0) {
          res.set_content(std::string(), "application/octet-stream");
        } else if (head) {
          // The length of what a GET would send (a HEAD never calls the provider).
          res.set_content_provider(static_cast<std::size_t>(size), "application/octet-stream",
                                   [](std::size_t, std::size_t, httplib::DataSink&) { return false; });
        } else {
          // Shared with the provider because it runs after this method has returned. The open
          // stream also keeps reading the same bytes if the object is replaced or deleted
          // meanwhile.
          auto in = std::make_shared<std::ifstream>(file, std::ios::binary);
          res.set_content_provider(static_cast<std::size_t>(size), "application/octet-stream",
                                   [in](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                     // At most 1 MiB is read per call; the server calls again with
                                     // the next offset until the announced length is sent.
                                     std::vector<char> block(std::min<std::size_t>(length, 1 << 20));
                                     // The offset is not always where the last read ended: a range
                                     // request starts in the middle.
                                     in->seekg(static_cast<std::streamoff>(offset));
                                     in->read(block.data(), static_cast<std::streamsize>(block.size()));
                                     const auto got = in->gcount();
                                     // The file gave nothing although bytes are still owed;
                                     // failing the provider breaks the answer off.
                                     if (got <= 0) return false;
                                     return sink.write(block.data(), static_cast<std::size_t>(got));
                                   });
        }
      }
    }
    record(std::move(c.info));
  }

  void handle_post(const httplib::Request& req, httplib::Response& res) {
    // The uploads parameter opens an upload and uploadId completes one; a POST with neither is
    // refused before it is authorised.
    const bool initiate = req.has_param("uploads");
    Context c = context(req, initiate ? Operation::initiate : Operation::complete);
    c.info.body_size = req.body.size();
    if (!initiate && !req.has_param("uploadId")) {
      refuse(res, c, {400, "InvalidRequest", "Unsupported POST request."});
    } else if (admit(req, res, c, false) && !apply(take_fault(c.info.operation, 0, c.key), res, c.info, c.resource)) {
      if (initiate) {
        const std::string id = random_hex(8) + "-" + random_hex(8);
        // The directory exists before the id is listed or sent, so a part that names the id can
        // always be moved into it.
        fs::create_directories(uploads_dir() / id);
        {
          std::lock_guard lock(mutex);
          uploads[id] = Upload{c.bucket, c.key, 0, {}, iso_time()};
        }
        c.info.upload_id = id;
        res.status = 200;
        c.info.status = 200;
        res.set_content("<?xml version='1.0' encoding='utf-8' ?>\n<InitiateMultipartUploadResult>\n\t<Bucket>" +
                            xml_escape(c.bucket) + "</Bucket>\n\t<Key>" + xml_escape(c.key) +
                            "</Key>\n\t<UploadId>" + id + "</UploadId>\n</InitiateMultipartUploadResult>",
                        "application/xml");
      } else {
        complete(req, res, c);
      }
    }
    record(std::move(c.info));
  }

  void complete(const httplib::Request& req, httplib::Response& res, Context& c) {
    // Static, since compiling the pattern for each request would be slow. It expects the number
    // before the ETag; a Part in another order isn't matched.
    static const std::regex part_pattern(
        R"(<Part>\s*<PartNumber>\s*([0-9]+)\s*</PartNumber>\s*<ETag>\s*([^<]*?)\s*</ETag>\s*</Part>)");
    // The parts in the client's order and with the ETags it claims, which are then checked against
    // what was received.
    std::vector<std::pair<int, std::string>> listed;
    for (auto it = std::sregex_iterator(req.body.begin(), req.body.end(), part_pattern); it != std::sregex_iterator();
         ++it) {
      std::string etag = (*it)[2];
      for (const auto& [entity, ch] : std::vector<std::pair<std::string, std::string>>{{"&quot;", "\""}}) {
        // The replacement contains no entity itself, so the search comes to an end. Stored ETags
        // have plain quotation marks, and the comparison below is exact.
        for (auto at = etag.find(entity); at != std::string::npos; at = etag.find(entity)) etag.replace(at, entity.size(), ch);
      }
      listed.emplace_back(std::stoi((*it)[1]), etag);
    }
    Upload upload;
    {
      std::lock_guard lock(mutex);
      auto it = uploads.find(c.info.upload_id);
      if (it == uploads.end() || it->second.bucket != c.bucket || it->second.key != c.key)
        return refuse(res, c, {404, "NoSuchUpload", "The specified upload does not exist."});
      // Works on a copy, so that joining large files does not hold the lock.
      upload = it->second;
    }
    if (listed.empty() || req.body.find("<CompleteMultipartUpload") == std::string::npos)
      return refuse(res, c, {400, "MalformedXML", "The XML you provided was not well-formed."});
    std::vector<Part> parts;
    for (std::size_t i = 0; i < listed.size(); ++i) {
      // Equal numbers are refused too, so a part can't be listed twice.
      if (i > 0 && listed[i].first <= listed[i - 1].first)
        return refuse(res, c, {400, "InvalidPartOrder", "The list of parts was not in ascending order."});
      if (i > 0 && listed[i].first != listed[i - 1].first + 1)  // a gap
        return refuse(res, c, {400, "InvalidPart", "One or more of the specified parts could not be found."});
      auto part = upload.parts.find(listed[i].first);
      // The ETag must be that of the part as last received; one from an earlier attempt with other
      // content is refused.
      if (part == upload.parts.end() || part->second.etag != listed[i].second)
        return refuse(res, c, {400, "InvalidPart", "One or more of the specified parts could not be found."});
      // Every part but the last needs at least 1 MiB, so an upload with a single part may be
      // smaller.
      if (i + 1 < listed.size() && part->second.size < 1024 * 1024)
        return refuse(res, c, {400, "EntityTooSmall", "Your proposed upload is smaller than the minimum allowed."});
      parts.push_back(part->second);
    }
    // The leading parts already in place in the assembly file stay there; the rest is appended.
    std::size_t in_place = 0;
    std::uint64_t position = 0;
    // Counts the parts that lie end to end from the start of the assembly file. With three parts
    // of 5 MiB and a last one of 2 MiB, in_place becomes 3 and position 15 MiB. A list that starts
    // at part 2 begins at 5 MiB, so nothing counts as in place.
    while (in_place < parts.size() && parts[in_place].in_assembly && parts[in_place].offset == position) {
      position += parts[in_place].size;
      ++in_place;
    }
    bool reuse = in_place > 0;
    for (std::size_t i = in_place; i < parts.size(); ++i) {
      // Happens when a part between has another size: with 5, 3 and 5 MiB, part 3 lies at 10 MiB,
      // beyond position, so all three are copied into a new file.
      if (parts[i].in_assembly) reuse = false;  // its bytes would be cut off below
    }
    const fs::path joined = incoming_dir() / ("join-" + random_hex(8));
    {
      bool ok = true;
      if (reuse) {
        std::error_code error;
        fs::rename(parts[0].file, joined, error);
        // Cuts off bytes after the leading parts, such as those of a part that was uploaded but
        // not listed; the rest would otherwise be appended behind them.
        if (!error) fs::resize_file(joined, position, error);
        ok = !error;
      } else {
        // Nothing is reused, so the copying below starts from the first part again.
        in_place = 0;
      }
      // Not O_APPEND: copy_file_range refuses such a target.
      const int out = ok ? ::open(joined.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (reuse ? 0 : O_TRUNC), 0644) : -1;
      // Moves to the end of what was reused, 0 for a new file, since append_range writes at the
      // current position.
      ok = ok && out >= 0 && ::lseek(out, 0, SEEK_END) >= 0;
      for (std::size_t i = in_place; ok && i < parts.size(); ++i) {
        ok = append_range(out, parts[i].file, parts[i].offset, parts[i].size);
      }
      // A failed close counts as a failed write, as the system may report a late error only there.
      if (out >= 0 && ::close(out) != 0) ok = false;
      if (!ok) {
        std::error_code ignored;
        fs::remove(joined, ignored);
        return refuse(res, c, {500, "InternalError", "Cannot store the object."});
      }
    }
    // Has the form of a multipart ETag, 32 hex digits and the number of parts. It is no digest of
    // the content, so publish has to remember it.
    const std::string etag = "\"" + random_hex(16) + "-" + std::to_string(listed.size()) + "\"";
    publish(joined, c.bucket, c.key, etag);
    {
      std::lock_guard lock(mutex);
      // Only after publishing is the id forgotten. A second Complete is then answered with
      // NoSuchUpload.
      uploads.erase(c.info.upload_id);
    }
    std::error_code ignored;
    fs::remove_all(uploads_dir() / c.info.upload_id, ignored);
    res.status = 200;
    c.info.status = 200;
    res.set_content("<?xml version='1.0' encoding='utf-8' ?>\n<CompleteMultipartUploadResult>\n\t<Location>" +
                        xml_escape(c.info.host + "/" + c.key) + "</Location>\n\t<Bucket>" + xml_escape(c.bucket) +
                        "</Bucket>\n\t<Key>" + xml_escape(c.key) + "</Key>\n\t<ETag>" + xml_escape(etag) +
                        "</ETag>\n</CompleteMultipartUploadResult>",
                    "application/xml");
  }

  void handle_delete(const httplib::Request& req, httplib::Response& res) {
    Context c = context(req, req.has_param("uploadId") ? Operation::abort : Operation::delete_object);
    if (c.info.operation == Operation::delete_object) {
      // DELETE Object: 204 whether or not the object was there, as COS answers.
      if (admit(req, res, c, false) && !apply(take_fault(c.info.operation, 0, c.key), res, c.info, c.resource)) {
        std::error_code ignored;
        fs::remove(object_path(c.bucket, c.key), ignored);
        {
          std::lock_guard lock(mutex);
          // Forgotten with the object, so a file put at the same place later isn't given the old
          // ETag.
          etags.erase(c.bucket + "/" + c.key);
        }
        res.status = 204;
        c.info.status = 204;
      }
    } else if (admit(req, res, c, false) && !apply(take_fault(c.info.operation, 0, c.key), res, c.info, c.resource)) {
      bool known = false;
      {
        std::lock_guard lock(mutex);
        auto it = uploads.find(c.info.upload_id);
        known = it != uploads.end() && it->second.bucket == c.bucket && it->second.key == c.key;
        // Taken off the list under the lock, before its files are deleted below, so no part can
        // still be filed under it.
        if (known) uploads.erase(it);
      }
      if (!known) {
        refuse(res, c, {404, "NoSuchUpload", "The specified upload does not exist."});
      } else {
        std::error_code ignored;
        fs::remove_all(uploads_dir() / c.info.upload_id, ignored);
        res.status = 204;
        c.info.status = 204;
      }
    }
    record(std::move(c.info));
  }
};

ObjectStorage::ObjectStorage(Options options) : state_(std::make_unique<State>()) {
  state_->options = std::move(options);
  // A random credential for each instance, with no token, for any key and without expiry; the
  // links carry their own time limit. A link made by one instance is refused by another.
  state_->link_grant = Grant{"AKIDLINK" + random_hex(12), random_hex(20), "", "", "*", INT64_MAX};
}

// Stops the server first: destroying its thread while it still runs would end the process.
ObjectStorage::~ObjectStorage() { stop(); }

void ObjectStorage::start() {
  State& s = *state_;
  // A second call while running does nothing. After stop it builds a new server, while grants,
  // faults, uploads and stored objects are kept.
  if (s.started) return;
  fs::create_directories(s.options.store);
  fs::create_directories(s.incoming_dir());
  fs::create_directories(s.uploads_dir());
  fs::path cert = s.options.cert_file, key = s.options.key_file;
  // Both files are needed; if either is missing, a new test pair is made and clients must trust
  // the ca.pem beside it.
  if (cert.empty() || key.empty()) {
    Certificates made = make_test_certificates(s.options.store / ".tls", s.options.host_names);
    cert = made.cert_file;
    key = made.key_file;
    s.ca_file = made.ca_file;
  } else {
    // A given certificate is offered as the one to trust, which suits a self-signed one.
    s.ca_file = cert;
  }
  s.server = std::make_unique<httplib::SSLServer>(cert.c_str(), key.c_str());
  if (!s.server->is_valid()) throw std::runtime_error("object storage: cannot load the TLS certificate");
  s.server->set_keep_alive_max_count(100);
  // Registered with a content reader, so a body goes to disk block by block and the handler can
  // refuse a request before reading it.
  s.server->Put(".*", [&s](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
    s.handle_put(req, res, reader);
  });
  s.server->Get(".*", [&s](const httplib::Request& req, httplib::Response& res) { s.handle_get(req, res, false); });
  s.server->Post(".*", [&s](const httplib::Request& req, httplib::Response& res) { s.handle_post(req, res); });
  s.server->Delete(".*", [&s](const httplib::Request& req, httplib::Response& res) { s.handle_delete(req, res); });
  // The bodies that are read into memory (Initiate, Complete: XML) have a small limit of
  // their own, checked before they are read.
  s.server->set_pre_routing_handler([](const httplib::Request& req, httplib::Response& res) {
    take_absolute_target(req);
    // PUT has its own limit, max_body, applied in handle_put. A request without a stated length
    // passes on as well.
    if (req.method == "PUT" || !req.has_header("Content-Length")) return httplib::Server::HandlerResponse::Unhandled;
    // Stays at the maximum when the length can't be read, so such a request is refused.
    std::uint64_t length = UINT64_MAX;
    try {
      length = std::stoull(req.get_header_value("Content-Length"));
    } catch (const std::exception&) {
    }
    if (length <= MAX_XML_BODY) return httplib::Server::HandlerResponse::Unhandled;
    res.set_header("Connection", "close");
    State::answer_error(res, 400, std::string("EntityTooLarge"), "Your proposed upload exceeds the maximum allowed size.",
                        "");
    return httplib::Server::HandlerResponse::Handled;
  });
  // Runs for each answer, including errors, so the handlers don't add these headers themselves.
  s.server->set_post_routing_handler([](const httplib::Request&, httplib::Response& res) { State::common_headers(res); });
  // An exception from a handler, such as a failed rename, becomes a 500 with an error document.
  // The handler was left before its call to record, so the request doesn't appear in requests().
  s.server->set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr failure) {
    std::string reason = "Internal error.";
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& error) {
      reason += std::string(" ") + error.what();
    } catch (...) {
    }
    State::answer_error(res, 500, std::string("InternalError"), reason, "");
  });
  if (s.options.port == 0) {
    // The port of the last start when it is free, as the real service keeps its address: a
    // client that runs on rides out a restart.
    int previous = 0;
    // A missing or unreadable file leaves 0, and a free port is chosen.
    std::ifstream(s.options.store / ".port") >> previous;
    s.port = previous > 0 && previous < 65536 && s.server->bind_to_port(s.options.bind, previous)
                 ? previous
                 : s.server->bind_to_any_port(s.options.bind);
    // Stored in the object directory, so a new instance with the same store finds it too.
    if (s.port > 0) std::ofstream(s.options.store / ".port") << s.port << "\n";
  } else {
    // A fixed port is taken or start fails; there is no fallback to another.
    s.port = s.server->bind_to_port(s.options.bind, s.options.port) ? s.options.port : -1;
  }
  if (s.port <= 0) throw std::runtime_error("object storage: cannot bind " + s.options.bind);
  {
    std::lock_guard lock(s.mutex);
    // Reset before requests are accepted, else stalls would return at once after a restart.
    s.stopping = false;
  }
  s.thread = std::thread([&s] { s.server->listen_after_bind(); });
  while (!s.server->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Set last: if start throws earlier, stop has nothing to do and start may be called again.
  s.started = true;
}

void ObjectStorage::stop() {
  State& s = *state_;
  if (!s.started) return;
  {
    std::lock_guard lock(s.mutex);
    s.stopping = true;
  }
  // Wakes stalled requests before the server stops. The join below waits for running requests and
  // would otherwise last as long as the longest stall.
  s.stopping_cv.notify_all();
  s.server->stop();
  if (s.thread.joinable()) s.thread.join();
  s.started = false;
}

// 0 before the first start; after stop it still gives the last port.
int ObjectStorage::port() const { return state_->port; }
fs::path ObjectStorage::ca_file() const { return state_->ca_file; }

std::string ObjectStorage::connect_to(const std::string& bucket, const std::string& region) const {
  // In the form of curl's --connect-to option: requests for the bucket's host at port 443 go to
  // this server, while the URL, Host header and certificate name stay those of the service.
  return host(bucket, region) + ":443:" + state_->options.bind + ":" + std::to_string(state_->port);
}

// Appends without looking for the same id; authorise uses the latest, so granting an id again
// renews it.
void ObjectStorage::grant(Grant grant) {
  std::lock_guard lock(state_->mutex);
  state_->grants.push_back(std::move(grant));
}

// Removes every grant with this id. Links already handed out keep working, as their credential
// isn't in the list.
void ObjectStorage::revoke(const std::string& secret_id) {
  std::lock_guard lock(state_->mutex);
  auto& grants = state_->grants;
  grants.erase(std::remove_if(grants.begin(), grants.end(), [&](const Grant& g) { return g.secret_id == secret_id; }),
               grants.end());
}

// Order matters: take_fault tries faults in the order they were added.
void ObjectStorage::add_fault(Fault fault) {
  std::lock_guard lock(state_->mutex);
  state_->faults.push_back(std::move(fault));
}

void ObjectStorage::clear_faults() {
  std::lock_guard lock(state_->mutex);
  state_->faults.clear();
}

// Needs no grant, and the object need not exist yet: the link is only signed, and the key is
// looked up when it is used.
std::string ObjectStorage::download_link(const std::string& bucket, const std::string& region, const std::string& key,
                                         std::chrono::seconds valid) const {
  return state_->signed_link("GET", bucket, region, key, valid);
}

// Signed for PUT, so it can't be used to download; the method is part of the signature.
std::string ObjectStorage::upload_link(const std::string& bucket, const std::string& region, const std::string& key,
                                       std::chrono::seconds valid) const {
  return state_->signed_link("PUT", bucket, region, key, valid);
}

fs::path ObjectStorage::object_path(const std::string& bucket, const std::string& key) const {
  return state_->object_path(bucket, key);
}

bool ObjectStorage::has_object(const std::string& bucket, const std::string& key) const {
  // False for a directory, so the beginning of a longer key doesn't count as an object.
  return fs::is_regular_file(object_path(bucket, key));
}

// Returns a copy, so the caller can go through it while requests go on being added. They stand in
// the order they finished, not in which they arrived.
std::vector<Request> ObjectStorage::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->requests;
}

void ObjectStorage::clear_requests() {
  std::lock_guard lock(state_->mutex);
  state_->requests.clear();
}

// Counts uploads begun but neither completed nor aborted, so a client that cleans up after itself
// brings it back to 0.
std::size_t ObjectStorage::open_uploads() const {
  std::lock_guard lock(state_->mutex);
  return state_->uploads.size();
}

}  // namespace dubloom::object_storage
