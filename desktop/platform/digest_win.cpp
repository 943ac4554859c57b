/*
 * Computes digests and HMACs through CNG, with Hash owning the provider and hash handles for both.
 * Digest wraps an unkeyed Hash and hmac uses a keyed one directly, so the two share the same
 * update and finish code. Failing CNG statuses become exceptions that name the call.
 */
#include "platform/digest.hpp"

#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#include <bcrypt.h>

#include <stdexcept>
#include <vector>

namespace dubloom::platform {

namespace {

const wchar_t* algorithm_of(DigestAlgorithm algorithm) {
  switch (algorithm) {
    case DigestAlgorithm::sha256: return BCRYPT_SHA256_ALGORITHM;
    case DigestAlgorithm::sha1: return BCRYPT_SHA1_ALGORITHM;
    case DigestAlgorithm::md5: return BCRYPT_MD5_ALGORITHM;
  }
  throw std::invalid_argument("unknown digest algorithm");
}

void check(NTSTATUS status, const char* what) {
  if (!BCRYPT_SUCCESS(status)) throw std::runtime_error(std::string(what) + " failed");
}

// A hash object of the algorithm, keyed for HMAC when a key is given.
struct Hash {
  BCRYPT_ALG_HANDLE provider = nullptr;
  BCRYPT_HASH_HANDLE hash = nullptr;
  DWORD length = 0;

  Hash(DigestAlgorithm algorithm, std::string_view key, bool keyed) {
    // The HMAC flag has to be set when the provider is opened; only then does BCryptCreateHash
    // accept the secret as a key.
    check(BCryptOpenAlgorithmProvider(&provider, algorithm_of(algorithm), nullptr,
                                      keyed ? BCRYPT_ALG_HANDLE_HMAC_FLAG : 0),
          "BCryptOpenAlgorithmProvider");
    DWORD got = 0;
    // The provider reports the digest's size, which finish needs for its buffer: 32 for SHA-256.
    check(BCryptGetProperty(provider, BCRYPT_HASH_LENGTH, reinterpret_cast<PUCHAR>(&length), sizeof length, &got, 0),
          "BCryptGetProperty");
    // BCryptCreateHash takes a pointer to non-const bytes, so the key is passed as a copy.
    std::vector<UCHAR> secret(key.begin(), key.end());
    check(BCryptCreateHash(provider, &hash, nullptr, 0, keyed ? secret.data() : nullptr,
                           static_cast<ULONG>(secret.size()), 0),
          "BCryptCreateHash");
  }
  ~Hash() {
    // The hash goes first, as it was created from the provider.
    if (hash) BCryptDestroyHash(hash);
    if (provider) BCryptCloseAlgorithmProvider(provider, 0);
  }
  void update(const void* data, std::size_t size) {
    auto* bytes = static_cast<PUCHAR>(const_cast<void*>(data));
    while (size > 0) {  // BCryptHashData takes at most 4 GiB at once
      // Pieces are at most 1 GiB, which keeps the cast to the 32-bit ULONG exact: 2.5 GiB goes in
      // as 1, 1 and 0.5 GiB. Size 0 makes no call.
      const ULONG part = size > 0x40000000 ? 0x40000000 : static_cast<ULONG>(size);
      check(BCryptHashData(hash, bytes, part, 0), "BCryptHashData");
      bytes += part;
      size -= part;
    }
  }
  std::string finish() {
    // BCryptFinishHash requires the output size to equal the hash length, so the string is sized
    // beforehand.
    std::string out(length, '\0');
    check(BCryptFinishHash(hash, reinterpret_cast<PUCHAR>(out.data()), length, 0), "BCryptFinishHash");
    return out;
  }
};

}  // namespace

struct Digest::State {
  explicit State(DigestAlgorithm algorithm) : hash(algorithm, {}, false) {}
  Hash hash;
};

Digest::Digest(DigestAlgorithm algorithm) : state_(std::make_unique<State>(algorithm)) {}

Digest::~Digest() = default;

void Digest::update(const void* data, std::size_t size) { state_->hash.update(data, size); }

std::string Digest::finish() { return state_->hash.finish(); }

std::string digest(DigestAlgorithm algorithm, std::string_view message) {
  Digest d(algorithm);
  d.update(message.data(), message.size());
  return d.finish();
}

std::string hmac(DigestAlgorithm algorithm, std::string_view key, std::string_view message) {
  Hash keyed(algorithm, key, true);
  keyed.update(message.data(), message.size());
  return keyed.finish();
}

void random_bytes(void* buffer, std::size_t size) {
  // A null provider handle is valid only together with BCRYPT_USE_SYSTEM_PREFERRED_RNG.
  if (!BCRYPT_SUCCESS(BCryptGenRandom(nullptr, static_cast<PUCHAR>(buffer), static_cast<ULONG>(size),
                                      BCRYPT_USE_SYSTEM_PREFERRED_RNG)))
    throw std::runtime_error("no random source");
}

}  // namespace dubloom::platform
