/*
 * Computes digests and HMACs through OpenSSL's EVP and HMAC calls and turns their failure results
 * into exceptions. A Digest holds one EVP context from construction to destruction; digest runs
 * the same class once over a whole message, while hmac needs no object.
 */
#include "platform/digest.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <stdexcept>

namespace dubloom::platform {

namespace {

const EVP_MD* algorithm_of(DigestAlgorithm algorithm) {
  switch (algorithm) {
    case DigestAlgorithm::sha256: return EVP_sha256();
    case DigestAlgorithm::sha1: return EVP_sha1();
    case DigestAlgorithm::md5: return EVP_md5();
  }
  throw std::invalid_argument("unknown digest algorithm");
}

}  // namespace

struct Digest::State {
  EVP_MD_CTX* context = nullptr;
  // Frees the context also when the Digest constructor throws, because state_ is already complete
  // by then; EVP_MD_CTX_free accepts null.
  ~State() { EVP_MD_CTX_free(context); }
};

Digest::Digest(DigestAlgorithm algorithm) : state_(std::make_unique<State>()) {
  state_->context = EVP_MD_CTX_new();
  if (!state_->context || EVP_DigestInit_ex(state_->context, algorithm_of(algorithm), nullptr) != 1)
    throw std::runtime_error("digest unavailable");
}

Digest::~Digest() = default;

void Digest::update(const void* data, std::size_t size) {
  if (EVP_DigestUpdate(state_->context, data, size) != 1) throw std::runtime_error("digest failed");
}

std::string Digest::finish() {
  // The buffer fits the largest digest OpenSSL has; size receives the real length, 32 bytes for
  // SHA-256, and only that much is returned.
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_DigestFinal_ex(state_->context, out, &size) != 1) throw std::runtime_error("digest failed");
  return std::string(reinterpret_cast<const char*>(out), size);
}

std::string digest(DigestAlgorithm algorithm, std::string_view message) {
  Digest d(algorithm);
  d.update(message.data(), message.size());
  return d.finish();
}

std::string hmac(DigestAlgorithm algorithm, std::string_view key, std::string_view message) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  // HMAC returns null on failure, and out must not be read then.
  if (!HMAC(algorithm_of(algorithm), key.data(), static_cast<int>(key.size()),
            reinterpret_cast<const unsigned char*>(message.data()), message.size(), out, &size))
    throw std::runtime_error("HMAC failed");
  return std::string(reinterpret_cast<const char*>(out), size);
}

void random_bytes(void* buffer, std::size_t size) {
  // Only a result of 1 means the buffer was filled.
  if (RAND_bytes(static_cast<unsigned char*>(buffer), static_cast<int>(size)) != 1)
    throw std::runtime_error("no random source");
}

}  // namespace dubloom::platform
