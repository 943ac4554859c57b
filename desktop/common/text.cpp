/*
 * Turns UTF-8 bytes into code points and back, and builds counting, trimming and path conversion
 * around that. Decoding accepts any bytes: malformed ones turn into U+FFFD, so decoding and
 * encoding again does not give back invalid input byte for byte. The prefix, suffix and lower-case
 * helpers work on the bytes without decoding.
 */
#include "common/text.hpp"

namespace dubloom {

std::u32string decode_utf8(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  std::size_t i = 0;
  const auto n = text.size();
  while (i < n) {
    const auto b = static_cast<unsigned char>(text[i]);
    int length = 0;
    char32_t cp = 0;
    if (b < 0x80) {
      out.push_back(b);
      ++i;
      continue;
    } else if ((b & 0xE0) == 0xC0 && b >= 0xC2) {
      length = 2;
      cp = b & 0x1F;
    } else if ((b & 0xF0) == 0xE0) {
      length = 3;
      cp = b & 0x0F;
    } else if ((b & 0xF8) == 0xF0 && b <= 0xF4) {
      length = 4;
      cp = b & 0x07;
    }
    // length is still 0 here for a stray continuation byte, for C0 and C1, and from F5 upwards.
    // The bounds test keeps the loop from reading past the end when the text stops inside a
    // sequence.
    bool valid = length > 0 && i + static_cast<std::size_t>(length) <= n;
    for (int k = 1; valid && k < length; ++k) {
      const auto c = static_cast<unsigned char>(text[i + static_cast<std::size_t>(k)]);
      if ((c & 0xC0) != 0x80) valid = false;
      else cp = (cp << 6) | (c & 0x3F);
    }
    if (valid) {
      // Refuses overlong forms (E0 80 80 would give 0), surrogates and values past U+10FFFF.
      // Two-byte overlong forms were already kept out by the 0xC2 bound.
      if ((length == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
          (length == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
        valid = false;
    }
    if (!valid) {
      // Moves on by a single byte, so the rest is tried again: E2 82 41 gives U+FFFD, U+FFFD, 'A'.
      out.push_back(0xFFFD);
      ++i;
      continue;
    }
    out.push_back(cp);
    i += static_cast<std::size_t>(length);
  }
  return out;
}

// The size of cp picks the length: U+20AC takes three bytes, E2 82 AC.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::string encode_utf8(std::u32string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char32_t cp : text) append_utf8(out, cp);
  return out;
}

std::size_t code_point_count(std::string_view text) { return decode_utf8(text).size(); }

bool is_unicode_space(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D:
    case 0x1C: case 0x1D: case 0x1E: case 0x1F: case 0x20:
    case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string strip(std::string_view text) {
  const auto points = decode_utf8(text);
  std::size_t begin = 0, end = points.size();
  while (begin < end && is_unicode_space(points[begin])) ++begin;
  while (end > begin && is_unicode_space(points[end - 1])) --end;
  if (begin == 0 && end == points.size()) {
    // Nothing to strip: keep the original bytes (including any invalid ones).
    return std::string(text);
  }
  // Text of white space alone leaves begin == end and gives an empty string. Invalid bytes inside
  // trimmed text come out as U+FFFD.
  return encode_utf8(std::u32string_view(points).substr(begin, end - begin));
}

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }
bool ends_with(std::string_view text, std::string_view suffix) {
  // The size test comes first because the subtraction would wrap for text shorter than the suffix.
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

std::string path_text(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

std::filesystem::path utf8_path(std::string_view text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace dubloom
