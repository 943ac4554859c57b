// The object-storage stand-in reached through the program's HTTP layer and DUBLOOM_CONNECT_TO:
// signed links, the MD5 check, key-time expiry and injected faults.
#include "object_storage.hpp"

#include "api/http.hpp"
#include "upload/cos.hpp"
#include "support/testing.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

using dubloom::api::HttpRequest;
using dubloom::api::perform;
using dubloom::api::TransportError;
using dubloom::testing::ScopedEnv;
using dubloom::testing::TempDir;
namespace storage = dubloom::object_storage;

namespace {

// Each link, grant and lookup below uses this bucket and region, so the single connect mapping
// built from them in the fixture covers every request the tests send.
const char* const BUCKET = "media-1250000000";
const char* const REGION = "ap-guangzhou";

// An MD5 digest is 16 bytes, which encode to 24 Base64 characters. EVP_EncodeBlock also writes a
// terminating NUL, so the buffer needs at least 25 bytes. Its return value leaves the NUL out, and
// resizing to it keeps the NUL out of the header value.
std::string md5_base64(const std::string& body) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(body.data(), body.size(), md, &length, EVP_md5(), nullptr);
  std::string out(32, '\0');
  out.resize(static_cast<std::size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), md, length)));
  return out;
}

// Members are initialised in declaration order, whatever the initialiser list says: the directory,
// the storage placed in it, the start, then the variable built from connect_to(). Destruction runs
// the other way, so the storage goes before its directory. Keep the fields in this order.
class ObjectStorageTest : public ::testing::Test {
 protected:
  // start() is called through a comma expression so that it runs between two member initialisers;
  // started_ exists only to hold that step. The mapping begins with an entry for another host, so
  // a request succeeds only if the HTTP layer looks past the first entry.
  ObjectStorageTest()
      : storage_({.store = dir_.path() / "store"}),
        started_((storage_.start(), true)),
        connect_(ScopedEnv("DUBLOOM_CONNECT_TO", "unused.example:443:127.0.0.1:1, " +
                                                     storage_.connect_to(BUCKET, REGION))) {}

  // The server's certificate is vouched for by the storage's own CA file, so each request has to
  // name it.
  HttpRequest request(const std::string& method, const std::string& url) {
    HttpRequest r;
    r.method = method;
    r.url = url;
    r.ca_file = storage_.ca_file().string();
    r.stall_seconds = 5;
    return r;
  }

  // An empty md5 sends no Content-MD5 header at all, which is a different case from a wrong
  // digest. The key contains a space, so the link must escape it and the server must undo that for
  // has_object() to find the raw key.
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
  // Asserted rather than expected, because the indexing below would run past the end if a request
  // were not recorded.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].host, storage::ObjectStorage::host(BUCKET, REGION));
  EXPECT_EQ(seen[0].operation, storage::Operation::put_object);
  EXPECT_EQ(seen[1].operation, storage::Operation::get_object);
}

TEST_F(ObjectStorageTest, RefusesAMissingOrWrongDigestAnExpiredLinkAndAForeignSignature) {
  auto missing = put("abc", "");
  EXPECT_EQ(missing.status, 400);
  EXPECT_NE(missing.body.find("<Code>MissingContentMD5</Code>"), std::string::npos);
  // The digest is well formed but belongs to "abd", so the refusal comes from comparing it with
  // the body "abc".
  auto wrong = put("abc", md5_base64("abd"));
  EXPECT_EQ(wrong.status, 400);
  EXPECT_NE(wrong.body.find("<Code>BadDigest</Code>"), std::string::npos);
  EXPECT_FALSE(storage_.has_object(BUCKET, "tasks/t1/a b.bin"));

  // A lifetime of minus five seconds makes the link out of date as soon as it is signed. No object
  // "x" was ever stored, yet the answer is 403, so the link is judged before the object is looked
  // up.
  auto expired = perform(request("GET", storage_.download_link(BUCKET, REGION, "x", std::chrono::seconds(-5))));
  EXPECT_EQ(expired.status, 403);
  EXPECT_NE(expired.body.find("Request has expired"), std::string::npos);

  std::string link = storage_.download_link(BUCKET, REGION, "x");
  // Whatever the last character is, it changes: '0' becomes '1' and anything else becomes '0'.
  link.back() = link.back() == '0' ? '1' : '0';
  auto forged = perform(request("GET", link));
  EXPECT_EQ(forged.status, 403);
  EXPECT_NE(forged.body.find("<Code>SignatureDoesNotMatch</Code>"), std::string::npos);
}

TEST_F(ObjectStorageTest, InjectedFaultsAnswerAnErrorOnceOrCutTheBody) {
  const std::string body(300000, 'z');
  ASSERT_EQ(put(body, md5_base64(body)).status, 200);
  // Both faults target downloads and are used up in the order they were added, one request each:
  // the first GET gets the 503, the second is cut after 1000 of 300000 bytes, and the third is
  // served whole. The quotes in the code check that it is escaped in the XML.
  storage_.add_fault({.operation = storage::Operation::get_object, .status = 503, .code = "Slow Down \"now\""});
  storage_.add_fault({.operation = storage::Operation::get_object, .action = storage::Fault::Action::cut_body,
                      .cut_after = 1000});
  const std::string link = storage_.download_link(BUCKET, REGION, "tasks/t1/a b.bin");
  auto failed = perform(request("GET", link));
  EXPECT_EQ(failed.status, 503);
  EXPECT_NE(failed.body.find("<Code>Slow Down &quot;now&quot;</Code>"), std::string::npos);
  // A body shorter than announced must surface as an exception, not as a reply with truncated
  // content.
  EXPECT_THROW(perform(request("GET", link)), TransportError);
  EXPECT_EQ(perform(request("GET", link)).body, body);
}

}  // namespace

namespace {

TEST_F(ObjectStorageTest, CompleteChecksThePartListAndJoinsPartsOfAnySize) {
  // The client below is handed no CA file, so the storage's certificate is made known through the
  // variable OpenSSL reads for its default trust file.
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
  // In turn: descending numbers, part 2 with the tag of part 1, a part 4 that was not uploaded, a
  // five-byte part that is not last in the list, and an empty list. The fourth row also names the
  // absent part 4, so the size of part 3 is reported first.
  const std::vector<Case> refused = {
      {{{2, etag2}, {1, etag1}}, "InvalidPartOrder"},
      {{{1, etag1}, {2, etag1}}, "InvalidPart"},
      {{{1, etag1}, {4, etag1}}, "InvalidPart"},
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
  // The same upload id still completes here, so none of the refused lists may have closed or
  // damaged the upload. The joined object follows part numbers, not the order of arrival.
  client.complete_multipart(BUCKET, key, id, {{1, etag1}, {2, etag2}, {3, etag3}});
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
  // The first row has the right token but a window that ended in 1970. The other two have a window
  // that is still open, so only the absent or different token can cause the refusal.
  for (const auto& [key_time, token, code] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"1000;2000", "old-token", "Request has expired"},
           {"1;9999999999", "", "The security token is invalid"},
           {"1;9999999999", "other-token", "The security token is invalid"}}) {
    auto r = request("GET", "https://" + host + "/x");
    // The signature covers the host header, so the value signed must equal the host in the URL.
    // The token is left out of the credentials here and travels only as the header added below.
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
