// SRT parsing on arbitrary text: rows with contiguous ids, or the unreadable-subtitles error.
#include "common/error.hpp"
#include "subtitles/subtitles.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    const auto rows = dubloom::subtitles::parse_srt(std::string_view(reinterpret_cast<const char*>(data), size));
    for (std::size_t i = 0; i < rows.size(); ++i)
      if (rows[i].id != static_cast<std::int64_t>(i) || rows[i].text.empty()) std::abort();
    (void)dubloom::subtitles::suggestion(rows);
  } catch (const dubloom::ClientError&) {
  }
  return 0;
}
