/*
 * Signs and sends object storage requests over HTTPS, for whole objects and for multipart uploads.
 * Every public operation goes through send, which builds the URL, hashes any body, signs the
 * request, performs it and turns bad replies into exceptions. A multipart upload starts with
 * initiate_multipart, whose upload id goes into each upload_part; the part numbers and ETags
 * collected there go to complete_multipart, or abort_multipart drops the upload. The client keeps
 * no record of uploads, so the caller must hold the id and the parts.
 */
#include "upload/cos.hpp"
#include "upload/upload.hpp"

#include "api/http.hpp"
#include "common/digest.hpp"

#include "platform/digest.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <optional>

namespace dubloom::upload {

namespace {

// Returns the result as hex text, not raw bytes. The signature depends on this, because the hex of
// one HMAC is the key of the next.
std::string hmac_sha1(const std::string& key, const std::string& message) {
  return to_hex(platform::hmac(platform::DigestAlgorithm::sha1, key, message));
}

std::string sha1(const std::string& message) { return to_hex(platform::digest(platform::DigestAlgorithm::sha1, message)); }

// RFC 3986 percent-encoding: unreserved characters stay, every other byte becomes %XX.
std::string percent_encode(const std::string& text, bool keep_slash = false) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  // Works byte by byte and unsigned, so UTF-8 text encodes correctly: the bytes C3 A9 become
  // %C3%A9. As a signed char they would give a negative index into the digits.
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || (keep_slash && c == '/')) {
      out.push_back(static_cast<char>(c));
    } else {
      out += '%';
      out += digits[c >> 4];
      out += digits[c & 15];
    }
  }
  return out;
}

std::string lower(std::string text) {
  // tolower is undefined for negative values other than EOF, hence the unsigned char parameter.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// Region and bucket become parts of the host name, so a dot, slash, colon or upper-case letter
// must not get in. An empty name is refused too.
bool is_dns_label(const std::string& text) {
  return !text.empty() && text.size() <= 63 && text.front() != '-' && text.back() != '-' &&
         std::all_of(text.begin(), text.end(), [](unsigned char c) {
           return std::islower(c) || std::isdigit(c) || c == '-';
         });
}

// The text of the first <name>…</name> element, XML entities decoded; nullopt when absent.
std::optional<std::string> element(const std::string& xml, const std::string& name) {
  // A plain text search, not an XML parser: the opening tag must appear exactly as <name>, without
  // attributes, and the first match counts at whatever depth.
  const std::string open = "<" + name + ">", close = "</" + name + ">";
  const auto start = xml.find(open);
  if (start == std::string::npos) return std::nullopt;
  const auto end = xml.find(close, start + open.size());
  if (end == std::string::npos) return std::nullopt;
  std::string raw = xml.substr(start + open.size(), end - start - open.size());
  std::string out;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '&') {
      // Decodes in a single pass, so "&amp;lt;" gives "&lt;" and not "<". Other references, such
      // as numeric ones, stay as written.
      static const std::pair<const char*, char> entities[] = {
          {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
      bool decoded = false;
      for (const auto& [entity, ch] : entities) {
        if (raw.compare(i, std::strlen(entity), entity) == 0) {
          out.push_back(ch);
          // One less than the entity's length, because the loop's own increment moves past the
          // last character.
          i += std::strlen(entity) - 1;
          decoded = true;
          break;
        }
      }
      if (decoded) continue;
    }
    out.push_back(raw[i]);
  }
  return out;
}

// ETags usually arrive in double quotes, which become &quot; in the XML of complete_multipart.
std::string xml_text(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '&') out += "&amp;";
    else if (c == '<') out += "&lt;";
    else if (c == '>') out += "&gt;";
    else if (c == '"') out += "&quot;";
    else out.push_back(c);
  }
  return out;
}

}  // namespace

Md5::Md5() : digest_(platform::DigestAlgorithm::md5) {}

void Md5::update(const void* data, std::size_t size) { digest_.update(data, size); }

// Finishes the running digest, so call it after the last update.
std::string Md5::base64() { return to_base64(digest_.finish()); }

std::string content_md5(const std::string& bytes) {
  Md5 md5;
  md5.update(bytes.data(), bytes.size());
  return md5.base64();
}

CosClient::CosClient(std::string region, CosCredentials credentials, CosLimits limits)
    : region_(std::move(region)), credentials_(std::move(credentials)), limits_(limits) {
  // Checked once here, so host has only the bucket left to check.
  if (!is_dns_label(region_)) throw std::invalid_argument("object storage region is not a plain name");
}

std::string CosClient::host(const std::string& bucket) const {
  if (!is_dns_label(bucket)) throw std::invalid_argument("object storage bucket is not a plain name");
  return bucket + ".cos." + region_ + ".myqcloud.com";
}

std::string CosClient::authorization(const CosCredentials& credentials, const std::string& key_time,
                                     const std::string& method, const std::string& path,
                                     const std::vector<std::pair<std::string, std::string>>& params,
                                     const std::vector<std::pair<std::string, std::string>>& headers) {
  // Names lower-cased and values percent-encoded, sorted by name.
  auto canonical = [](const std::vector<std::pair<std::string, std::string>>& pairs, std::string& names,
                      std::string& joined) {
    std::vector<std::pair<std::string, std::string>> sorted;
    // Lower-casing comes after encoding, so escapes in names are lower-case too ("a/b" becomes
    // "a%2fb") while those in values keep upper-case digits.
    for (const auto& [name, value] : pairs) sorted.emplace_back(lower(percent_encode(name)), percent_encode(value));
    std::sort(sorted.begin(), sorted.end());
    for (const auto& [name, value] : sorted) {
      // Builds two texts in the same order: the list of names joined by ';' and the pairs joined
      // by '&'. partNumber=2 with uploadId=X gives "partnumber;uploadid" and
      // "partnumber=2&uploadid=X". The service uses the list to know what was signed.
      if (!names.empty()) names += ';';
      names += name;
      if (!joined.empty()) joined += '&';
      joined += name + "=" + value;
    }
  };
  std::string param_list, http_parameters, header_list, http_headers;
  canonical(params, param_list, http_parameters);
  canonical(headers, header_list, http_headers);
  // The path is signed as plain text, while the URL in send carries it percent-encoded. Each line
  // ends with a newline, including empty ones for missing parameters.
  const std::string http_string =
      lower(method) + "\n" + path + "\n" + http_parameters + "\n" + http_headers + "\n";
  const std::string string_to_sign = "sha1\n" + key_time + "\n" + sha1(http_string) + "\n";
  // The inner HMAC derives a key bound to the time range, the outer one signs with it. The secret
  // key itself never enters the header.
  const std::string signature = hmac_sha1(hmac_sha1(credentials.secret_key, key_time), string_to_sign);
  return "q-sign-algorithm=sha1&q-ak=" + credentials.secret_id + "&q-sign-time=" + key_time +
         "&q-key-time=" + key_time + "&q-header-list=" + header_list + "&q-url-param-list=" + param_list +
         "&q-signature=" + signature;
}

CosClient::Answer CosClient::send(const std::string& method, const std::string& bucket, const std::string& key,
                                  const std::vector<std::pair<std::string, std::string>>& params,
                                  std::string* body, const std::string& content_type,
                                  const std::string& given_md5) const {
  // A null body means a request without one. Otherwise the caller's string is moved from, so it
  // must not be used afterwards.
  const std::string host_name = host(bucket);
  std::string url = "https://" + host_name + "/" + percent_encode(key, true);
  std::string query;
  for (const auto& [name, value] : params) {
    query += query.empty() ? "?" : "&";
    query += percent_encode(name);
    // A parameter without a value is sent as a bare name, such as "?uploads", though the signature
    // still writes it as "uploads=".
    if (!value.empty()) query += "=" + percent_encode(value);
  }
  url += query;

  std::vector<std::pair<std::string, std::string>> signed_headers = {{"host", host_name}};
  api::HttpRequest request;
  request.method = method;
  request.url = url;
  if (body) {
    // A digest the caller already has saves hashing the part again. It is signed and also sent as
    // a header, and the two must be the same text. Content-Type is sent but not signed.
    const std::string md5 = given_md5.empty() ? content_md5(*body) : given_md5;
    signed_headers.emplace_back("content-md5", md5);
    request.headers.emplace_back("Content-MD5", md5);
    if (!content_type.empty()) request.headers.emplace_back("Content-Type", content_type);
  }
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  // The range opens a minute early, so a local clock slightly ahead does not make the signature
  // not yet valid, and closes an hour later. At second 1000 it reads "940;4600".
  const std::string key_time = std::to_string(now - 60) + ";" + std::to_string(now + 3600);
  request.headers.emplace_back("Authorization", authorization(credentials_, key_time, method, "/" + key, params,
                                                              signed_headers));
  // Only temporary credentials come with a token; with an empty one the header is left out.
  if (!credentials_.token.empty()) request.headers.emplace_back("x-cos-security-token", credentials_.token);
  // The body is moved only now, after its MD5 was taken above; moved earlier, the digest would
  // cover an empty string.
  if (body) {
    request.has_body = true;
    request.body = std::move(*body);  // one part at most, not copied
  }
  request.connect_timeout_ms = limits_.connect_timeout_ms;
  request.stall_seconds = limits_.stall_seconds;
  request.buffer_bytes = 512 * 1024;
  request.ca_file = api::ca_file_from_environment();

  api::Reply reply;
  try {
    reply = api::perform(request);
  } catch (const api::TransportError& error) {
    // Failures to reach the service get a type of their own, so a caller can tell them from an
    // answer that reports an error.
    throw CosNetworkError(std::string("object storage request failed: ") + error.what());
  }
  // The service's error code, as none when it would repeat one of the credentials: it is shown
  // to the user.
  const auto error_code = [&] {
    std::string code = element(reply.body, "Code").value_or("");
    const std::string kept = display_characters(code);
    // The code is searched both as received and as display_characters returns it, so a credential
    // that appears in only one of the two forms is still found.
    for (const std::string* secret : {&credentials_.secret_id, &credentials_.secret_key, &credentials_.token}) {
      // Empty credentials are skipped, because find("") matches every string and would blank each
      // code.
      if (!secret->empty() && (code.find(*secret) != std::string::npos || kept.find(*secret) != std::string::npos))
        return std::string();
    }
    return code;
  };
  if (reply.status < 200 || reply.status >= 300) throw CosServiceError(reply.status, error_code());
  // Complete Multipart Upload may answer 200 and still carry an error.
  if (reply.body.find("<Error>") != std::string::npos) throw CosServiceError(reply.status, error_code());
  // The body is moved out only after the error checks, since error_code reads it from the reply.
  Answer answer{reply.status, std::move(reply.body), {}};
  for (const auto& [name, value] : reply.headers) {
    // Header names are case-insensitive in HTTP, so they are lower-cased before comparing.
    if (lower(name) == "etag") answer.etag = value;
  }
  return answer;
}

std::string CosClient::put_object(const std::string& bucket, const std::string& key, std::string body) const {
  Answer answer = send("PUT", bucket, key, {}, &body);
  // A success without an ETag counts as a failure, reported with the HTTP status and no code.
  if (answer.etag.empty()) throw CosServiceError(answer.status, "");
  return answer.etag;
}

std::string CosClient::initiate_multipart(const std::string& bucket, const std::string& key) const {
  Answer answer = send("POST", bucket, key, {{"uploads", ""}}, nullptr);
  auto id = element(answer.body, "UploadId");
  // Without an upload id no part could be sent, so its absence is an error even after a successful
  // status.
  if (!id || id->empty()) throw CosServiceError(answer.status, "");
  return *id;
}

std::string CosClient::upload_part(const std::string& bucket, const std::string& key, const std::string& upload_id,
                                   int part_number, std::string body, const std::string& md5) const {
  // An empty md5 makes send compute it from the body. The returned ETag must be kept with its part
  // number for complete_multipart.
  Answer answer = send("PUT", bucket, key, {{"partNumber", std::to_string(part_number)}, {"uploadId", upload_id}},
                       &body, "", md5);
  if (answer.etag.empty()) throw CosServiceError(answer.status, "");
  return answer.etag;
}

void CosClient::complete_multipart(const std::string& bucket, const std::string& key, const std::string& upload_id,
                                   const std::vector<CosPart>& parts) const {
  std::string xml = "<CompleteMultipartUpload>";
  // Parts are written in the order given, with no sorting or check for gaps, so the caller must
  // pass them in ascending order of number.
  for (const auto& [number, etag] : parts) {
    xml += "<Part><PartNumber>" + std::to_string(number) + "</PartNumber><ETag>" + xml_text(etag) + "</ETag></Part>";
  }
  xml += "</CompleteMultipartUpload>";
  // The answer is not needed, as send already throws for an error, including one inside a 200
  // reply.
  send("POST", bucket, key, {{"uploadId", upload_id}}, &xml, "application/xml");
}

void CosClient::abort_multipart(const std::string& bucket, const std::string& key,
                                const std::string& upload_id) const {
  // Failures throw here as well, so a caller cleaning up after another error must expect a second
  // exception.
  send("DELETE", bucket, key, {{"uploadId", upload_id}}, nullptr);
}

}  // namespace dubloom::upload
