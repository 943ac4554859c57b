// The object-storage stand-in reached through the program's HTTP layer and DUBLOOM_CONNECT_TO:
// signed links, the MD5 check, key-time expiry and injected faults, and the answers as Tencent
// documents them.
#include "object_storage.hpp"

#include "api/http.hpp"
#include "upload/cos.hpp"
#include "support/testing.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <strings.h>

using dubloom::api::HttpRequest;
using dubloom::api::perform;
using dubloom::api::TransportError;
using dubloom::testing::ScopedEnv;
using dubloom::testing::TempDir;
namespace storage = dubloom::object_storage;

namespace {

// The host names, links, grants and clients below are built from this bucket and region, so a
// signature made for one of them fits the others.
const char* const BUCKET = "media-1250000000";
const char* const REGION = "ap-guangzhou";

// Content-MD5 carries the base64 of the raw digest bytes, not of its hex form. The 16 bytes of an
// MD5 become 24 characters.
std::string md5_base64(const std::string& body) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(body.data(), body.size(), md, &length, EVP_md5(), nullptr);
  // EVP_EncodeBlock also writes a closing NUL, so it needs 25 bytes here. The 32 leave room, and
  // the resize to its return value cuts the string back to the 24 characters.
  std::string out(32, '\0');
  out.resize(static_cast<std::size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), md, length)));
  return out;
}

class ObjectStorageTest : public ::testing::Test {
 protected:
  ObjectStorageTest()
      : storage_({.store = dir_.path() / "store"}),
        started_((storage_.start(), true)),
        connect_(ScopedEnv("DUBLOOM_CONNECT_TO", "unused.example:443:127.0.0.1:1, " +
                                                     storage_.connect_to(BUCKET, REGION))) {}

  HttpRequest request(const std::string& method, const std::string& url) {
    HttpRequest r;
    r.method = method;
    r.url = url;
    r.ca_file = storage_.ca_file().string();
    r.stall_seconds = 5;
    return r;
  }

  // Writes to one fixed key, whose space makes the link depend on correct escaping. An empty md5
  // means that no Content-MD5 header is sent at all; it does not stand for the digest of an empty
  // body.
  dubloom::api::Reply put(const std::string& body, const std::string& md5) {
    auto r = request("PUT", storage_.upload_link(BUCKET, REGION, "tasks/t1/a b.bin"));
    r.has_body = true;
    r.body = body;
    if (!md5.empty()) r.headers.emplace_back("Content-MD5", md5);
    return perform(r);
  }

  TempDir dir_;
  storage::ObjectStorage storage_;
  bool started_;
  ScopedEnv connect_;
};

TEST_F(ObjectStorageTest, SignedLinksPutAndGetAnObjectUnderItsProductionHostName) {
  const std::string body = "payload\n";
  auto stored = put(body, md5_base64(body));
  EXPECT_EQ(stored.status, 200) << stored.body;
  EXPECT_TRUE(storage_.has_object(BUCKET, "tasks/t1/a b.bin"));
  auto fetched = perform(request("GET", storage_.download_link(BUCKET, REGION, "tasks/t1/a b.bin")));
  EXPECT_EQ(fetched.status, 200);
  EXPECT_EQ(fetched.body, body);
  const auto seen = storage_.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].host, storage::ObjectStorage::host(BUCKET, REGION));
  EXPECT_EQ(seen[0].operation, storage::Operation::put_object);
  EXPECT_EQ(seen[1].operation, storage::Operation::get_object);
}

TEST_F(ObjectStorageTest, RefusesAMissingOrWrongDigestAnExpiredLinkAndAForeignSignature) {
  auto missing = put("abc", "");
  EXPECT_EQ(missing.status, 400);
  EXPECT_NE(missing.body.find("<Code>MissingContentMD5</Code>"), std::string::npos);
  // The header is a well-formed digest, but of "abd" instead of "abc", so the refusal comes from
  // comparing it with the body.
  auto wrong = put("abc", md5_base64("abd"));
  EXPECT_EQ(wrong.status, 400);
  EXPECT_NE(wrong.body.find("<Code>BadDigest</Code>"), std::string::npos);
  EXPECT_FALSE(storage_.has_object(BUCKET, "tasks/t1/a b.bin"));

  // A lifetime of minus five seconds gives a link that has already run out when it is made.
  // Nothing is stored under "x", so 403 instead of 404 also shows that the link is judged before
  // the object is looked up.
  auto expired = perform(request("GET", storage_.download_link(BUCKET, REGION, "x", std::chrono::seconds(-5))));
  EXPECT_EQ(expired.status, 403);
  EXPECT_NE(expired.body.find("Request has expired"), std::string::npos);

  std::string link = storage_.download_link(BUCKET, REGION, "x");
  // Changes the last character and keeps the length: a '0' becomes '1', and anything else becomes
  // '0', so the link always differs from the signed one.
  link.back() = link.back() == '0' ? '1' : '0';
  auto forged = perform(request("GET", link));
  EXPECT_EQ(forged.status, 403);
  EXPECT_NE(forged.body.find("<Code>SignatureDoesNotMatch</Code>"), std::string::npos);
}

TEST_F(ObjectStorageTest, InjectedFaultsAnswerAnErrorOnceOrCutTheBody) {
  const std::string body(300000, 'z');
  ASSERT_EQ(put(body, md5_base64(body)).status, 200);
  // The quotes in the code check that it is escaped when it is put into the XML answer.
  storage_.add_fault({.operation = storage::Operation::get_object, .status = 503, .code = "Slow Down \"now\""});
  // Both faults wait for the same operation and are used up in the order they were added, one per
  // request. The first GET below gets the 503, the second loses its body after 1000 of 300000
  // bytes, and the third gets the whole object.
  storage_.add_fault({.operation = storage::Operation::get_object, .action = storage::Fault::Action::cut_body,
                      .cut_after = 1000});
  const std::string link = storage_.download_link(BUCKET, REGION, "tasks/t1/a b.bin");
  auto failed = perform(request("GET", link));
  EXPECT_EQ(failed.status, 503);
  EXPECT_NE(failed.body.find("<Code>Slow Down &quot;now&quot;</Code>"), std::string::npos);
  // A body that is cut short must surface as an exception, not as a reply with fewer bytes.
  EXPECT_THROW(perform(request("GET", link)), TransportError);
  EXPECT_EQ(perform(request("GET", link)).body, body);
}

}  // namespace

namespace {

TEST_F(ObjectStorageTest, CompleteChecksThePartListAndJoinsPartsOfAnySize) {
  ScopedEnv trust("SSL_CERT_FILE", storage_.ca_file().string());
  storage_.grant({"AKIDjoin", "join-secret", "join-token", BUCKET, "big/*", INT64_MAX});
  const dubloom::upload::CosClient client(REGION, {"AKIDjoin", "join-secret", "join-token"});
  const std::string key = "big/object.bin";
  const std::string id = client.initiate_multipart(BUCKET, key);
  // Part 2 arrives first and sets the common size; parts 1 and 3 differ from it.
  const std::string one(3 << 20, '1'), two(2 << 20, '2'), three(5, '3');
  const std::string etag2 = client.upload_part(BUCKET, key, id, 2, two);
  const std::string etag1 = client.upload_part(BUCKET, key, id, 1, one);
  const std::string etag3 = client.upload_part(BUCKET, key, id, 3, three);
  struct Case {
    std::vector<dubloom::upload::CosPart> parts;
    std::string code;
  };
  // The rows are, in order: descending numbers, part 2 with the ETag of part 1, a part 4 that was
  // never uploaded, a gap where part 2 was uploaded, the 5-byte part 3 in a place other than the
  // last, and an empty list.
  const std::vector<Case> refused = {
      {{{2, etag2}, {1, etag1}}, "InvalidPartOrder"},
      {{{1, etag1}, {2, etag1}}, "InvalidPart"},
      {{{1, etag1}, {4, etag1}}, "InvalidPart"},
      {{{1, etag1}, {3, etag3}}, "InvalidPart"},  // part 2 left out
      {{{3, etag3}, {4, etag1}}, "EntityTooSmall"},
      {{}, "MalformedXML"},
  };
  for (const auto& c : refused) {
    try {
      client.complete_multipart(BUCKET, key, id, c.parts);
      ADD_FAILURE() << c.code;
    } catch (const dubloom::upload::CosServiceError& error) {
      EXPECT_EQ(error.code(), c.code);
    }
  }
  // The same upload id still completes, so the refusals above must leave the upload and its parts
  // untouched.
  client.complete_multipart(BUCKET, key, id, {{1, etag1}, {2, etag2}, {3, etag3}});
  // The parts are joined by number, not by arrival: 3 MiB of '1', 2 MiB of '2' and 5 bytes of '3',
  // 5242885 bytes in all.
  EXPECT_EQ(dubloom::testing::read_file(storage_.object_path(BUCKET, key)), one + two + three);
  EXPECT_EQ(storage_.open_uploads(), 0u);
  try {
    client.abort_multipart(BUCKET, key, id);
    ADD_FAILURE() << "aborted a completed upload";
  } catch (const dubloom::upload::CosServiceError& error) {
    EXPECT_EQ(error.code(), "NoSuchUpload");
  }
}

TEST_F(ObjectStorageTest, ARequestSignedWithAnExpiredKeyTimeOrWithoutTheTokenIsRefused) {
  storage_.grant({"AKIDold", "old-secret", "old-token", BUCKET, "*", INT64_MAX});
  const std::string host = storage::ObjectStorage::host(BUCKET, REGION);
  // Key times are Unix seconds, start;end. The first row has the right token but a range that
  // ended in 1970; the other two have a range open until 2286, so that the token alone is at
  // fault.
  for (const auto& [key_time, token, code] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"1000;2000", "old-token", "Request has expired"},
           {"1;9999999999", "", "The security token is invalid"},
           {"1;9999999999", "other-token", "The security token is invalid"}}) {
    auto r = request("GET", "https://" + host + "/x");
    // The token is left out of the credentials here and sent as a header of its own below, so the
    // rows can vary it without touching the signature's key pair.
    r.headers.emplace_back("Authorization", dubloom::upload::CosClient::authorization(
                                                {"AKIDold", "old-secret", ""}, key_time, "GET", "/x", {},
                                                {{"host", host}}));
    if (!token.empty()) r.headers.emplace_back("x-cos-security-token", token);
    auto reply = perform(r);
    EXPECT_EQ(reply.status, 403);
    EXPECT_NE(reply.body.find(code), std::string::npos) << reply.body;
  }
}

}  // namespace

namespace {

// Compares names without regard to case, as HTTP requires, and returns the first match. The marker
// for a missing header starts with a control character so that it can't be confused with a real
// value or with an empty one.
std::string header_of(const dubloom::api::Reply& reply, const std::string& name) {
  for (const auto& [key, value] : reply.headers)
    if (strcasecmp(key.c_str(), name.c_str()) == 0) return value;
  return "\x01none";
}

// Every answer, success or failure, carries a request id, a date and its length; HEAD and GET
// carry the ETag the PUT answered.
TEST_F(ObjectStorageTest, EveryAnswerCarriesARequestIdADateAndItsLength) {
  const std::string body = "payload\n";
  const auto stored = put(body, md5_base64(body));
  ASSERT_EQ(stored.status, 200);
  const std::string etag = header_of(stored, "ETag");
  // 34 characters are 32 within a pair of double quotes. The check also fails for a missing
  // header, whose marker has 5.
  ASSERT_EQ(etag.size(), 34u);
  auto empty = request("PUT", storage_.upload_link(BUCKET, REGION, "tasks/t1/empty"));
  // The body stays empty, so has_body is what makes this a PUT with a body of zero bytes.
  empty.has_body = true;
  empty.headers.emplace_back("Content-MD5", md5_base64(""));
  ASSERT_EQ(perform(empty).status, 200);
  const std::string link = storage_.download_link(BUCKET, REGION, "tasks/t1/a b.bin");
  storage_.grant({"AKIDhead", "head-secret", "", BUCKET, "*", INT64_MAX});
  const std::string host = storage::ObjectStorage::host(BUCKET, REGION);
  // Takes the key twice: plain for the signature and percent-encoded for the URL, as in "a b.bin"
  // and "a%20b.bin".
  const auto head = [&](const std::string& key, const std::string& path) {
    auto r = request("HEAD", "https://" + host + path);
    r.headers = {{"Authorization", dubloom::upload::CosClient::authorization({"AKIDhead", "head-secret", ""},
                                                                             "1;9999999999", "HEAD", "/" + key, {},
                                                                             {{"host", host}})}};
    return r;
  };
  // An empty length means that Content-Length must equal the size of the body received. HEAD rows
  // need a number, because their reply describes a body that isn't sent.
  struct Case {
    const char* what;
    HttpRequest request;
    long status;
    std::string length;
  } cases[] = {
      {"GET", request("GET", link), 200, std::to_string(body.size())},
      {"HEAD", head("tasks/t1/a b.bin", "/tasks/t1/a%20b.bin"), 200, std::to_string(body.size())},
      {"HEAD of an empty object", head("tasks/t1/empty", "/tasks/t1/empty"), 200, "0"},
      {"GET of an empty object", request("GET", storage_.download_link(BUCKET, REGION, "tasks/t1/empty")), 200, "0"},
      {"GET of a missing key", request("GET", storage_.download_link(BUCKET, REGION, "tasks/none")), 404, ""},
      {"unsigned", request("GET", "https://" + storage::ObjectStorage::host(BUCKET, REGION) + "/tasks/t1/a%20b.bin"),
       403, ""},
      {"expired", request("GET", storage_.download_link(BUCKET, REGION, "x", std::chrono::seconds(-5))), 403, ""},
  };
  for (const auto& c : cases) {
    const auto reply = perform(c.request);
    EXPECT_EQ(reply.status, c.status) << c.what;
    EXPECT_EQ(header_of(reply, "x-cos-request-id").size(), 32u) << c.what;
    EXPECT_NE(header_of(reply, "Date"), "\x01none") << c.what;
    const std::string length = header_of(reply, "Content-Length");
    if (c.length.empty())
      EXPECT_EQ(length, std::to_string(reply.body.size())) << c.what;
    else
      EXPECT_EQ(length, c.length) << c.what;
    // The expected ETag belongs to "a b.bin". Rows for the empty object are told apart by the word
    // "empty" in their label, so the label is part of the logic.
    if (c.status == 200 && std::string(c.what).find("empty") == std::string::npos) {
      EXPECT_EQ(header_of(reply, "ETag"), etag) << c.what;
    }
    if (c.status >= 400) {
      const std::string id = "<RequestId>" + header_of(reply, "x-cos-request-id") + "</RequestId>";
      EXPECT_NE(reply.body.find(id), std::string::npos) << c.what << reply.body;
    }
  }
  // Takes the last row of the table, so the expired link has to stay there.
  const auto expired = perform(std::end(cases)[-1].request);
  EXPECT_NE(expired.body.find("<Message>Request has expired</Message>"), std::string::npos) << expired.body;
}

// A PUT is refused before its body is read (nothing of it is stored), and so is a body over
// the size limit; DELETE removes an object.
TEST_F(ObjectStorageTest, RefusedAndOversizedBodiesAreNotStored) {
  storage::ObjectStorage small({.store = dir_.path() / "small", .max_body = 1 << 20});
  small.start();
  ScopedEnv connect("DUBLOOM_CONNECT_TO", small.connect_to(BUCKET, REGION));
  const std::string large(2 << 20, 'x');
  auto unsigned_put = request("PUT", "https://" + storage::ObjectStorage::host(BUCKET, REGION) + "/tasks/t1/big");
  unsigned_put.ca_file = small.ca_file().string();
  unsigned_put.has_body = true;
  unsigned_put.body = large;
  unsigned_put.headers.emplace_back("Content-MD5", md5_base64(large));
  EXPECT_EQ(perform(unsigned_put).status, 403);
  // Keeps the large body and its correct digest and changes just the URL to a signed one, which
  // leaves the size as the reason for refusal.
  auto oversized = unsigned_put;
  oversized.url = small.upload_link(BUCKET, REGION, "tasks/t1/big");
  const auto refused = perform(oversized);
  EXPECT_EQ(refused.status, 400);
  EXPECT_NE(refused.body.find("<Code>EntityTooLarge</Code>"), std::string::npos) << refused.body;
  auto huge_list = request("POST", "https://" + storage::ObjectStorage::host(BUCKET, REGION) + "/tasks/t1/big?uploadId=x");
  huge_list.ca_file = small.ca_file().string();
  huge_list.has_body = true;
  // The padding alone is 5 MiB. The request carries no signature, yet the answer expected is about
  // its size.
  huge_list.body = "<CompleteMultipartUpload>" + std::string(5 << 20, ' ') + "</CompleteMultipartUpload>";
  const auto refused_list = perform(huge_list);
  EXPECT_EQ(refused_list.status, 400);
  EXPECT_NE(refused_list.body.find("<Code>EntityTooLarge</Code>"), std::string::npos) << refused_list.body;
  const auto seen = small.requests();
  // Three requests have been sent by now, but two are expected in the record.
  ASSERT_EQ(seen.size(), 2u);
  for (const auto& r : seen) EXPECT_EQ(r.body_size, 0u);  // never read
  EXPECT_FALSE(small.has_object(BUCKET, "tasks/t1/big"));

  auto fits = oversized;
  fits.body = "ok";
  // Assigning the whole list drops the digest of the large body, which would not match "ok".
  fits.headers = {{"Content-MD5", md5_base64("ok")}};
  ASSERT_EQ(perform(fits).status, 200);
  auto removal = request("DELETE", small.upload_link(BUCKET, REGION, "tasks/t1/big"));
  removal.ca_file = small.ca_file().string();
  // A DELETE needs its own signature: the stand-in's upload link signs PUT.
  small.grant({"AKIDdel", "del-secret", "", BUCKET, "tasks/*", INT64_MAX});
  const std::string host = storage::ObjectStorage::host(BUCKET, REGION);
  removal.url = "https://" + host + "/tasks/t1/big";
  removal.headers = {{"Authorization", dubloom::upload::CosClient::authorization({"AKIDdel", "del-secret", ""},
                                                                                 "1;9999999999", "DELETE",
                                                                                 "/tasks/t1/big", {}, {{"host", host}})}};
  EXPECT_EQ(perform(removal).status, 204);
  EXPECT_FALSE(small.has_object(BUCKET, "tasks/t1/big"));
}

// Started again on the same store, the stand-in listens where it did, and lists the
// multipart uploads still open under a prefix.
TEST_F(ObjectStorageTest, ARestartKeepsThePortAndOpenUploadsAreListed) {
  const int port = storage_.port();
  storage_.stop();
  {
    storage::ObjectStorage again({.store = dir_.path() / "store"});
    again.start();
    EXPECT_EQ(again.port(), port);
  }
  storage_.start();
  EXPECT_EQ(storage_.port(), port);

  ScopedEnv trust("SSL_CERT_FILE", storage_.ca_file().string());
  storage_.grant({"AKIDlist", "list-secret", "list-token", BUCKET, "*", INT64_MAX});
  const dubloom::upload::CosClient client(REGION, {"AKIDlist", "list-secret", "list-token"});
  const std::string id = client.initiate_multipart(BUCKET, "big/one.bin");
  // Lies outside the prefix asked for below, so it must be missing from the listing.
  client.initiate_multipart(BUCKET, "other/two.bin");
  const std::string host = storage::ObjectStorage::host(BUCKET, REGION);
  // The query is escaped in the URL, but the signature below is given the plain "big/", and
  // "uploads" with an empty value.
  auto list = request("GET", "https://" + host + "/?uploads&prefix=big%2F");
  list.headers = {{"Authorization", dubloom::upload::CosClient::authorization(
                                        {"AKIDlist", "list-secret", ""}, "1;9999999999", "GET", "/",
                                        {{"prefix", "big/"}, {"uploads", ""}}, {{"host", host}})},
                  {"x-cos-security-token", "list-token"}};
  const auto listed = perform(list);
  EXPECT_EQ(listed.status, 200) << listed.body;
  // Matches the key and its upload id as neighbours, including the line break and tabs between
  // them, so the layout of the XML matters here.
  EXPECT_NE(listed.body.find("<Key>big/one.bin</Key>\n\t\t<UploadId>" + id + "</UploadId>"), std::string::npos)
      << listed.body;
  EXPECT_EQ(listed.body.find("other/two.bin"), std::string::npos);
}

}  // namespace
