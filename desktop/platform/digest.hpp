// Message digests, HMAC and random bytes from the system's cryptography: OpenSSL's libcrypto
// on Linux and macOS, CNG (BCrypt) on Windows. Results are raw bytes; callers choose the text
// form (hex, base64).
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace dubloom::platform {

enum class DigestAlgorithm { sha256, sha1, md5 };

// An incremental digest. Throws std::runtime_error when the algorithm is unavailable.
class Digest {
 public:
  explicit Digest(DigestAlgorithm algorithm);
  ~Digest();
  Digest(const Digest&) = delete;
  Digest& operator=(const Digest&) = delete;
  void update(const void* data, std::size_t size);
  std::string finish();  // the digest's bytes; the object is spent afterwards

 private:
  struct State;
  std::unique_ptr<State> state_;
};

std::string digest(DigestAlgorithm algorithm, std::string_view message);
std::string hmac(DigestAlgorithm algorithm, std::string_view key, std::string_view message);

// Fills the buffer from the system's cryptographic random source; throws when it fails.
void random_bytes(void* buffer, std::size_t size);

}  // namespace dubloom::platform
