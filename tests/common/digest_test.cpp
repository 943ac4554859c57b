// The system's digests (OpenSSL on Linux, CNG on Windows) against published test vectors:
// SHA-256 verifies downloads and the model, SHA-1 and HMAC-SHA1 sign object-storage requests,
// MD5 in base64 is Content-MD5.
#include "common/digest.hpp"
#include "platform/digest.hpp"
#include "support/testing.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using dubloom::platform::DigestAlgorithm;

TEST(Digest, PublishedVectors) {
  struct Case {
    DigestAlgorithm algorithm;
    std::string message;
    const char* hex;
  };
  const std::string million(1000000, 'a');
  const Case cases[] = {
      {DigestAlgorithm::sha256, "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {DigestAlgorithm::sha256, "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {DigestAlgorithm::sha256, million, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
      {DigestAlgorithm::sha1, "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {DigestAlgorithm::sha1, "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      {DigestAlgorithm::md5, "", "d41d8cd98f00b204e9800998ecf8427e"},
      {DigestAlgorithm::md5, "message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dubloom::to_hex(dubloom::platform::digest(c.algorithm, c.message)), c.hex) << c.message.substr(0, 20);
    // Fed in uneven pieces, the digest is the same.
    dubloom::platform::Digest pieces(c.algorithm);
    for (std::size_t i = 0, step = 1; i < c.message.size(); i += step, step = step * 3 + 1)
      pieces.update(c.message.data() + i, std::min(step, c.message.size() - i));
    EXPECT_EQ(dubloom::to_hex(pieces.finish()), c.hex);
  }
}

TEST(Digest, HmacVectors) {
  // RFC 2202 (HMAC-SHA1) and RFC 4231 (HMAC-SHA256) test case 2; a key longer than the block.
  EXPECT_EQ(dubloom::to_hex(dubloom::platform::hmac(DigestAlgorithm::sha1, "Jefe", "what do ya want for nothing?")),
            "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79");
  EXPECT_EQ(dubloom::to_hex(dubloom::platform::hmac(DigestAlgorithm::sha256, "Jefe", "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  EXPECT_EQ(dubloom::to_hex(dubloom::platform::hmac(DigestAlgorithm::sha1, std::string(80, '\xaa'),
                                                    "Test Using Larger Than Block-Size Key - Hash Key First")),
            "aa4ae5e15272d00e95705637ce8a3b55ed402112");
}

TEST(Digest, Base64AndFiles) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"foobar", "Zm9vYmFy"}};
  for (const auto& [bytes, text] : cases) EXPECT_EQ(dubloom::to_base64(bytes), text);
  EXPECT_EQ(dubloom::to_base64(dubloom::platform::digest(DigestAlgorithm::md5, "")), "1B2M2Y8AsgTpgAmY7PhCfg==");

  // A file under a name with Chinese characters and spaces, longer than one 1 MiB block.
  dubloom::testing::TempDir dir;
  const auto file = dir.path() / std::filesystem::path(u8"配音 结果.bin");
  dubloom::testing::write_file(file, std::string((1 << 20) + 3, 'a'));
  EXPECT_EQ(dubloom::sha256_file(file), dubloom::sha256_hex(std::string((1 << 20) + 3, 'a')));
  EXPECT_THROW(dubloom::sha256_file(dir.path() / "missing"), std::system_error);
}

TEST(Digest, RandomBytesDiffer) {
  unsigned char a[32] = {}, b[32] = {};
  dubloom::platform::random_bytes(a, sizeof a);
  dubloom::platform::random_bytes(b, sizeof b);
  EXPECT_NE(std::string(reinterpret_cast<char*>(a), 32), std::string(reinterpret_cast<char*>(b), 32));
}

}  // namespace
