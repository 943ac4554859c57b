/*
 * Computes SHA-256 digests over the platform's implementation and encodes bytes as text. Both
 * one-call functions take the same path: construct a Sha256, feed it through update, then call hex
 * once, which finishes the digest and passes the raw bytes to to_hex.
 */
#include "common/digest.hpp"

#include "common/text.hpp"
#include "platform/files.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace dubloom {

Sha256::Sha256() : digest_(platform::DigestAlgorithm::sha256) {}

void Sha256::update(const void* data, std::size_t size) { digest_.update(data, size); }

std::string Sha256::hex() { return to_hex(digest_.finish()); }

std::string to_hex(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  // Unsigned, because a negative char would index before the start of the digit table.
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

std::string to_base64(std::string_view bytes) {
  static const char* digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
    std::uint32_t group = 0;
    for (std::size_t j = 0; j < 3; ++j)
      group = (group << 8) | (j < n ? static_cast<unsigned char>(bytes[i + j]) : 0u);
    // n input bytes yield n + 1 digits and the rest is padding. For the single byte "M" (0x4D) the
    // group is 0x4D0000, its first two sextets are 19 and 16, and the output is "TQ==".
    for (std::size_t j = 0; j < 4; ++j) out.push_back(j <= n ? digits[(group >> (18 - 6 * j)) & 63] : '=');
  }
  return out;
}

std::string sha256_hex(std::string_view bytes) {
  Sha256 digest;
  digest.update(bytes.data(), bytes.size());
  return digest.hex();
}

std::string sha256_file(const std::filesystem::path& path) {
  const platform::File file = platform::File::open_input(path);
  Sha256 digest;
  std::vector<char> block(1 << 20);
  std::size_t got;
  while ((got = std::fread(block.data(), 1, block.size(), file.stream())) > 0) digest.update(block.data(), got);
  // fread returns 0 at the end of the file and on an error alike; without this test a failed read
  // would yield the digest of only part of the file.
  if (std::ferror(file.stream())) throw std::system_error(EIO, std::generic_category(), path_text(path));
  return digest.hex();
}

}  // namespace dubloom
