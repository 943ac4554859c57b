/*
 * Brings identifiers to one canonical spelling, so that equal ids compare equal as text. Parsing
 * strips the wrapping, collects the lower-cased hex digits and checks their count; generating
 * starts from random bytes. Both paths end in canonical, which places the hyphens.
 */
#include "common/identifier.hpp"

#include "common/error.hpp"

#include "platform/digest.hpp"

#include <cctype>
#include <stdexcept>

namespace dubloom {

namespace {

const char* const INVALID_ID = "任务标识无效";

// Needs at least 32 digits, which both callers ensure; four hyphens bring the result to 36
// characters.
std::string canonical(const std::string& digits) {
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < 32; ++i) {
    if (i == 8 || i == 12 || i == 16 || i == 20) out.push_back('-');
    out.push_back(digits[i]);
  }
  return out;
}

}  // namespace

std::string identifier(std::string_view text) {
  std::string_view rest = text;
  auto lower_prefix = [&](std::string_view prefix) {
    if (rest.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
      if (std::tolower(static_cast<unsigned char>(rest[i])) != prefix[i]) return false;
    return true;
  };
  // The prefix goes before the braces, so a prefix inside braces is refused as a stray character.
  if (lower_prefix("urn:uuid:")) rest.remove_prefix(9);
  if (!rest.empty() && rest.front() == '{') {
    if (rest.size() < 2 || rest.back() != '}') throw ClientError(INVALID_ID);
    rest = rest.substr(1, rest.size() - 2);
  }
  std::string digits;
  for (char c : rest) {
    if (c == '-') continue;
    if (!std::isxdigit(static_cast<unsigned char>(c))) throw ClientError(INVALID_ID);
    digits.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  // Counted without hyphens, so their places in the input do not matter; empty text fails here as
  // well.
  if (digits.size() != 32) throw ClientError(INVALID_ID);
  return canonical(digits);
}

std::string identifier(const Json& value) {
  // Checked first so that a number or null raises the ClientError instead of the JSON library's
  // type error.
  if (!value.is_string()) throw ClientError(INVALID_ID);
  return identifier(std::string_view(value.get_ref<const std::string&>()));
}

std::string fresh_identifier() {
  unsigned char bytes[16];
  platform::random_bytes(bytes, sizeof bytes);
  // Sets the version and variant bits: 0xFF becomes 0x4F here and 0xBF below, so the third group
  // starts with 4 and the fourth with 8, 9, a or b.
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
  static const char* hex = "0123456789abcdef";
  std::string digits;
  for (unsigned char b : bytes) {
    digits.push_back(hex[b >> 4]);
    digits.push_back(hex[b & 15]);
  }
  return canonical(digits);
}

}  // namespace dubloom
