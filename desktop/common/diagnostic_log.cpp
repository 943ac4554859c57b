/*
 * Builds the pieces of a log entry and appends it to a file. The functions share no state and do
 * not call each other, so the caller chains them. append writes its entry byte for byte: replacing
 * addresses and paths, trimming and adding a line end must come before it. Run replace_addresses
 * before last_characters, because a cut through the scheme of an address leaves a rest that is no
 * longer recognised.
 */
#include "common/diagnostic_log.hpp"

#include "common/text.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <system_error>

namespace dubloom::diagnostic_log {

namespace fs = std::filesystem;

namespace {

// Judges ASCII bytes only; replace_addresses decodes bytes from 0x80 up and tests them with
// is_unicode_space.
bool ends_address(char c) {
  return c == '"' || c == '\'' || c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' ||
         c == '\f' || (c >= 0x1c && c <= 0x1f);
}

}  // namespace

std::string utc_now() {
  const auto now = std::chrono::system_clock::now();
  const auto micros =
      std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
  std::time_t seconds = static_cast<std::time_t>(micros / 1000000);
  long long fraction = micros % 1000000;
  // Division truncates toward zero, so a time before 1970 leaves a negative fraction. For -1
  // microsecond, seconds 0 and fraction -1 become -1 and 999999, which is 23:59:59.999999 of the
  // day before.
  if (fraction < 0) {
    fraction += 1000000;
    --seconds;
  }
  // The civil date and time of the UTC second, from the calendar arithmetic of <chrono>
  // (no C library time conversion, which differs between systems).
  const std::chrono::sys_seconds second{std::chrono::seconds(seconds)};
  // floor rounds down for negative times too, so second - day stays between 0 and 86399 seconds.
  const auto day = std::chrono::floor<std::chrono::days>(second);
  const std::chrono::year_month_day date{day};
  const std::chrono::hh_mm_ss<std::chrono::seconds> clock{second - day};
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02lld", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
                static_cast<long long>(clock.seconds().count()));
  std::string out = text;
  if (fraction != 0) {
    // Padded to six digits: 678 microseconds give ".000678", not ".678".
    char frac[16];
    std::snprintf(frac, sizeof frac, ".%06lld", fraction);
    out += frac;
  }
  return out + "+00:00";
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  // An empty pattern matches everywhere without moving pos on, so the loop would never end.
  if (from.empty()) return;
  // The result grows in a second string and the search goes on behind each hit, so a replacement
  // that contains the pattern is not replaced again.
  std::string out;
  std::size_t pos = 0;
  for (;;) {
    const auto hit = text.find(from, pos);
    if (hit == std::string::npos) break;
    out.append(text, pos, hit - pos);
    out.append(to);
    pos = hit + from.size();
  }
  // A hit moves pos on by at least one byte, so 0 means nothing was found and the text stays
  // untouched.
  if (pos == 0) return;
  out.append(text, pos, std::string::npos);
  text = std::move(out);
}

std::string replace_addresses(std::string_view text, std::string_view placeholder) {
  std::string out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto hit = text.find("http", pos);
    if (hit == std::string_view::npos) break;
    std::size_t scheme_end = hit + 4;
    if (scheme_end < text.size() && text[scheme_end] == 's') ++scheme_end;
    if (text.substr(scheme_end, 3) != "://") {
      // A plain word such as "httpd" is no address: copy up to and including "http" and search on
      // behind it.
      out.append(text.substr(pos, hit + 4 - pos));
      pos = hit + 4;
      continue;
    }
    std::size_t end = scheme_end + 3;
    // Runs to the next white space (Unicode included) or quote.
    while (end < text.size()) {
      const unsigned char c = static_cast<unsigned char>(text[end]);
      if (c < 0x80) {
        if (ends_address(static_cast<char>(c))) break;
        ++end;
        continue;
      }
      // The lead byte tells the length of the character: 0xE3, which starts the ideographic space
      // U+3000, gives 3. A stray continuation byte counts as 1, and the min below keeps a sequence
      // cut off by the end of the text within bounds.
      std::size_t length = (c >= 0xf0) ? 4 : (c >= 0xe0) ? 3 : (c >= 0xc0) ? 2 : 1;
      length = std::min(length, text.size() - end);
      const auto decoded = decode_utf8(text.substr(end, length));
      if (decoded.size() == 1 && is_unicode_space(decoded.front())) break;
      end += length;
    }
    out.append(text.substr(pos, hit - pos));
    out.append(placeholder);
    // The space or quote that ended the address is not skipped; it is copied with the next stretch
    // of text.
    pos = end;
  }
  out.append(text.substr(pos));
  return out;
}

// Walks back from the end and counts only bytes that start a character, so the cut never falls
// inside one. With count 1, "a中" steps over two continuation bytes to the lead byte and returns
// the three bytes of "中". A count of 0 gives an empty view. The result points into text, which
// must outlive it.
std::string_view last_characters(std::string_view text, std::size_t count) {
  std::size_t seen = 0;
  std::size_t i = text.size();
  while (i > 0 && seen < count) {
    --i;
    // A continuation byte belongs to the character that starts before it.
    if ((static_cast<unsigned char>(text[i]) & 0xc0) != 0x80) ++seen;
  }
  if (seen < count) return text;
  return text.substr(i);
}

void append(const fs::path& path, std::string_view previous, std::string_view entry) {
  fs::create_directories(path.parent_path());
  std::error_code ec;
  // On failure file_size returns the largest possible value, which would pass as too large;
  // testing ec after it prevents that rename. The size is taken before writing, so a log may
  // exceed the limit by its last entry.
  if (fs::is_regular_file(path, ec) && fs::file_size(path, ec) > ROTATE_ABOVE && !ec)
    fs::rename(path, path.parent_path() / utf8_path(previous));
  // Binary mode keeps line feeds as given on Windows too.
  std::ofstream out(path, std::ios::binary | std::ios::app);
  // A log that cannot be opened drops the entry silently, whereas a failed rename above throws.
  if (!out) return;
  out.write(entry.data(), static_cast<std::streamsize>(entry.size()));
}

}  // namespace dubloom::diagnostic_log
