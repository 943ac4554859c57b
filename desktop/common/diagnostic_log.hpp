// The pieces shared by the program's diagnostic logs ("media.log" of the FFmpeg runs and
// "client.log" of the bridge): UTC time stamps, reducing web addresses and local paths in
// what is written, and appending to a log that is rotated once it grows too large.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace dubloom::diagnostic_log {

// A log is renamed to its previous name once it holds more than this many bytes.
constexpr std::uintmax_t ROTATE_ABOVE = 262144;

// The current time as "2026-01-02T03:04:05.678901+00:00" (fraction left out when zero).
std::string utc_now();

// Replaces every occurrence of from by to.
void replace_all(std::string& text, std::string_view from, std::string_view to);

// Replaces every http:// or https:// address (up to the next white space, Unicode white space
// included, or quote) by placeholder.
std::string replace_addresses(std::string_view text, std::string_view placeholder);

// The last count code points of UTF-8 text.
std::string_view last_characters(std::string_view text, std::size_t count);

// Appends entry to the log at path, first renaming a log above ROTATE_ABOVE bytes to
// previous (a file name in the same folder, replacing an older one). Creates the folder.
// Throws std::filesystem::filesystem_error when the folder cannot be made.
void append(const std::filesystem::path& path, std::string_view previous, std::string_view entry);

}  // namespace dubloom::diagnostic_log
