// A client of Tencent Cloud Object Storage's XML interface over the program's one HTTP layer:
// requests signed with the documented request signature (q-sign-algorithm=sha1) and the
// x-cos-security-token header of temporary credentials, sent to the bucket's COS domain over
// https with certificates verified. It never retries.
#pragma once

#include "platform/digest.hpp"

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace dubloom::upload {

struct CosCredentials {
  std::string secret_id;
  std::string secret_key;
  std::string token;  // security token of temporary credentials ("" for none)
};

struct CosLimits {
  long connect_timeout_ms = 10000;
  long stall_seconds = 60;  // a request fails when no byte moves for this long
};

// The service answered with an error: its HTTP status and its error code as sent ("" when
// the answer carried none).
class CosServiceError : public std::runtime_error {
 public:
  CosServiceError(long status, std::string code)
      : std::runtime_error("object storage answered HTTP " + std::to_string(status)),
        status_(status),
        code_(std::move(code)) {}
  long status() const noexcept { return status_; }
  const std::string& code() const noexcept { return code_; }

 private:
  long status_;
  std::string code_;
};

// No answer from the service: no connection, a time-out, a broken stream.
class CosNetworkError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One (PartNumber, ETag) pair of a multipart upload.
using CosPart = std::pair<int, std::string>;

class CosClient {
 public:
  // region and bucket names are checked to be plain DNS labels (lower-case letters, digits
  // and "-"); throws std::invalid_argument otherwise.
  CosClient(std::string region, CosCredentials credentials, CosLimits limits = {});

  // "<bucket>.cos.<region>.myqcloud.com"
  std::string host(const std::string& bucket) const;

  // PUT Object with Content-MD5; returns the ETag.
  std::string put_object(const std::string& bucket, const std::string& key, std::string body) const;
  // Initiate Multipart Upload; returns the UploadId.
  std::string initiate_multipart(const std::string& bucket, const std::string& key) const;
  // Upload Part with Content-MD5 (the given one, else computed from the body); returns the ETag.
  std::string upload_part(const std::string& bucket, const std::string& key, const std::string& upload_id,
                          int part_number, std::string body, const std::string& md5 = "") const;
  void complete_multipart(const std::string& bucket, const std::string& key, const std::string& upload_id,
                          const std::vector<CosPart>& parts) const;
  void abort_multipart(const std::string& bucket, const std::string& key, const std::string& upload_id) const;

  // The Authorization value for a request: method, decoded path ("/" + key), query
  // parameters and headers to sign, key time "<start>;<end>" in Unix seconds.
  static std::string authorization(const CosCredentials& credentials, const std::string& key_time,
                                   const std::string& method, const std::string& path,
                                   const std::vector<std::pair<std::string, std::string>>& params,
                                   const std::vector<std::pair<std::string, std::string>>& headers);

 private:
  struct Answer {
    long status;
    std::string body;
    std::string etag;
  };
  Answer send(const std::string& method, const std::string& bucket, const std::string& key,
              const std::vector<std::pair<std::string, std::string>>& params, std::string* body,
              const std::string& content_type = "", const std::string& md5 = "") const;

  std::string region_;
  CosCredentials credentials_;
  CosLimits limits_;
};

// The base64 of the MD5 of the bytes, as Content-MD5 carries it.
std::string content_md5(const std::string& bytes);

// The same for streamed data.
class Md5 {
 public:
  Md5();
  Md5(const Md5&) = delete;
  Md5& operator=(const Md5&) = delete;
  void update(const void* data, std::size_t size);
  std::string base64();  // finishes the digest

 private:
  platform::Digest digest_;
};

}  // namespace dubloom::upload
