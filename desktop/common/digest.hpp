// SHA-256 digests as 64 lower-case hex digits.
#pragma once

#include "platform/digest.hpp"

#include <filesystem>
#include <string>
#include <string_view>

namespace dubloom {

// Bytes as lower-case hex digits.
std::string to_hex(std::string_view bytes);

// Bytes in standard base64 (RFC 4648) with padding.
std::string to_base64(std::string_view bytes);

std::string sha256_hex(std::string_view bytes);

// Reads the file in 1 MiB blocks. Throws std::system_error when it cannot be read.
std::string sha256_file(const std::filesystem::path& path);

// Incremental digest for streamed data.
class Sha256 {
 public:
  Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(const void* data, std::size_t size);
  std::string hex();  // finishes the digest

 private:
  platform::Digest digest_;
};

}  // namespace dubloom
