// UTF-8 code points and Unicode white space.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace dubloom {

// Decodes UTF-8; an invalid byte sequence becomes U+FFFD for each offending byte.
std::u32string decode_utf8(std::string_view text);
std::string encode_utf8(std::u32string_view text);
void append_utf8(std::string& out, char32_t code_point);

// Number of code points in UTF-8 text (invalid bytes count one each).
std::size_t code_point_count(std::string_view text);

// White space as Python's str.isspace() sees it.
bool is_unicode_space(char32_t c);

// Text without leading and trailing Unicode white space (Python's str.strip()).
std::string strip(std::string_view text);

// The text with the ASCII letters A–Z in lower case, every other byte unchanged.
std::string ascii_lower(std::string_view text);

bool starts_with(std::string_view text, std::string_view prefix);

// Paths and UTF-8 text on every system (a plain std::string converts through the system's
// code page on Windows, which cannot hold every name).
std::string path_text(const std::filesystem::path& path);
std::filesystem::path utf8_path(std::string_view text);
bool ends_with(std::string_view text, std::string_view suffix);

}  // namespace dubloom
