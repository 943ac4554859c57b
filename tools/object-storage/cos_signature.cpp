/*
 * Computes the signature of a storage request from its method, path, parameters and headers. The
 * caller passes parameters and headers through canonical first, which encodes and sorts them, so
 * that both sides sign the same text whatever order the request had. signature then joins the
 * parts into one string, hashes it and signs the hash with a key derived from the secret and the
 * key time. The functions share no state.
 */
#include "cos_signature.hpp"

#include "common/digest.hpp"
#include "platform/digest.hpp"

#include <algorithm>
#include <cctype>

namespace dubloom::object_storage {

namespace {

std::string hmac_sha1_hex(const std::string& key, const std::string& message) {
  return to_hex(platform::hmac(platform::DigestAlgorithm::sha1, key, message));
}

}  // namespace

std::string encode(const std::string& text) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(digits[c >> 4]);
      out.push_back(digits[c & 15]);
    }
  }
  return out;
}

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Empty text gives no parts at all, while a separator at the end gives an empty last part: "a/"
// becomes "a" and "".
std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  if (text.empty()) return parts;
  std::size_t start = 0;
  while (true) {
    const auto at = text.find(separator, start);
    parts.push_back(text.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) break;
    start = at + 1;
  }
  return parts;
}

Pairs canonical(Pairs pairs) {
  for (auto& [name, value] : pairs) {
    // Lower-casing comes after encoding, so a slash in a name becomes %2f, while in a value it
    // stays %2F.
    name = lower(encode(name));
    value = encode(value);
  }
  std::sort(pairs.begin(), pairs.end());
  return pairs;
}

std::string signature(const std::string& secret_key, const std::string& key_time, const std::string& method,
                      const std::string& path, const Pairs& params, const Pairs& headers) {
  auto joined = [](const Pairs& pairs) {
    std::string out;
    for (const auto& [name, value] : pairs) {
      if (!out.empty()) out += '&';
      out += name + "=" + value;
    }
    return out;
  };
  const std::string http_string =
      lower(method) + "\n" + path + "\n" + joined(params) + "\n" + joined(headers) + "\n";
  const std::string string_to_sign =
      "sha1\n" + key_time + "\n" + to_hex(platform::digest(platform::DigestAlgorithm::sha1, http_string)) + "\n";
  // The first result is used as the key in its hex form, 40 characters, not as 20 raw bytes.
  return hmac_sha1_hex(hmac_sha1_hex(secret_key, key_time), string_to_sign);
}

}  // namespace dubloom::object_storage
