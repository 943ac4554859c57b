// Subtitle pages of the version-7 plan: each semantic block's texts split into pages of about
// 40 characters, timed inside the block's played time in proportion to the target text.
#include "relaxed_timeline/relaxed_timeline.hpp"
#include "timeline/records.hpp"
#include "common/json.hpp"
#include "common/numbers.hpp"
#include "common/text.hpp"
#include "timeline/records.hpp"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace dubloom::relaxed_timeline {

using timeline::field_or_null;
using timeline::required_field;

namespace {

constexpr std::size_t PAGE_CHARACTERS = 40;

bool paged_alone(char32_t c) {
  return (c >= 0x3400 && c <= 0x9FFF) || (c >= 0x3040 && c <= 0x30FF) || (c >= 0xAC00 && c <= 0xD7AF);
}

// The tokens of a text: single CJK ideographs, kana and Hangul syllables; other words with the
// white space that follows them; white space that no word took.
std::vector<std::u32string> tokens(const std::u32string& text) {
  std::vector<std::u32string> out;
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t first = i;
    if (paged_alone(text[i])) {
      ++i;
    } else if (is_unicode_space(text[i])) {
      while (i < text.size() && is_unicode_space(text[i])) ++i;
    } else {
      while (i < text.size() && !paged_alone(text[i]) && !is_unicode_space(text[i])) ++i;
      while (i < text.size() && is_unicode_space(text[i])) ++i;
    }
    out.emplace_back(text, first, i - first);
  }
  return out;
}

// The text split into count pages of whole tokens, page i ending at the token index
// n × (i + 1) ÷ count rounded half to even, each page stripped of white space.
std::vector<std::string> pages(const std::string& text, std::size_t count) {
  const std::vector<std::u32string> parts = tokens(decode_utf8(text));
  const std::size_t n = parts.size();
  std::vector<std::string> out;
  std::size_t from = 0;
  for (std::size_t i = 0; i < count; ++i) {
    std::size_t to = n;
    if (i + 1 < count)
      to = static_cast<std::size_t>(
          round_half_even(static_cast<double>(n * (i + 1)) / static_cast<double>(count)));
    to = std::clamp(to, from, n);
    std::u32string page;
    for (std::size_t k = from; k < to; ++k) page += parts[k];
    out.push_back(strip(encode_utf8(page)));
    from = to;
  }
  return out;
}

// A text field read "when present": absent and null both count as absent.
const Json* present(const Json& record, const char* key) {
  const Json* value = timeline::find_field(record, key);
  return value && !value->is_null() ? value : nullptr;
}

const std::string& text_of(const Json& value) {
  if (!value.is_string()) throw timeline::InvalidValue("subtitle text is not a text");
  return value.get_ref<const std::string&>();
}

// The unit's "id" as text: integers in decimal digits, texts as they are.
std::string id_text(const Json& id) {
  if (id.is_string()) return id.get<std::string>();
  if (id.is_number_float()) return shortest(id.get<double>());
  if (id.is_boolean()) return id.get<bool>() ? "True" : "False";
  if (id.is_null()) return "None";
  return id.dump();
}

// Consecutive units with equal keys form one block: "semantic_group" when the unit has that
// field (even null), else its "id".
const Json& block_key(const Json& unit) {
  required_field(unit, "id");
  if (const Json* group = timeline::find_field(unit, "semantic_group")) return *group;
  return required_field(unit, "id");
}

Json block(const Json& first, const Json& last) {
  Json out = timeline::copy_with_room(first, 2);
  out["end"] = required_field(last, "end");
  const Json& text = required_field(first, "text");
  const Json* semantic_translation = present(first, "semantic_translation");
  const Json* translated = present(first, "translated_text");
  const Json* semantic_source = present(first, "semantic_source_text");
  const Json* source = present(first, "source_text");
  out["text"] = semantic_translation ? *semantic_translation : text;
  out["translated_text"] = semantic_translation ? *semantic_translation : translated ? *translated : text;
  out["source_text"] = semantic_source ? *semantic_source : source ? *source : Json("");
  return out;
}

void append_pages(Json& out, const Json& block) {
  const std::string& target = text_of(block["translated_text"]);
  const std::string& source = text_of(block["source_text"]);
  const std::size_t longest = std::max(code_point_count(target), code_point_count(source));
  const std::size_t count = std::max<std::size_t>(1, (longest + PAGE_CHARACTERS - 1) / PAGE_CHARACTERS);
  const std::vector<std::string> target_pages = pages(target, count);
  const std::vector<std::string> source_pages = pages(source, count);

  std::vector<std::size_t> weights;
  std::size_t weight_total = 0;
  for (const auto& page : target_pages) {
    weights.push_back(std::max<std::size_t>(1, code_point_count(page)));
    weight_total += weights.back();
  }

  const Json& start_value = required_field(block, "start");
  const Json& end_value = required_field(block, "end");
  const double block_start = timeline::to_double(start_value);
  const double block_end = timeline::to_double(end_value);
  const std::string id = id_text(required_field(block, "id"));
  Json cursor = start_value;
  for (std::size_t i = 0; i < count; ++i) {
    Json end = end_value;
    if (i + 1 < count)
      end = cursor.get<double>() + ((block_end - block_start) * static_cast<double>(weights[i])) /
                                       static_cast<double>(weight_total);
    Json page = timeline::copy_with_room(block, 1);
    page["id"] = id + "_" + std::to_string(i);
    page["start"] = cursor;
    page["end"] = end;
    page["text"] = target_pages[i];
    page["translated_text"] = target_pages[i];
    page["source_text"] = source_pages[i];
    page["subtitle_timing"] = "estimated_within_audio_unit";
    out.push_back(std::move(page));
    cursor = std::move(end);
  }
}

}  // namespace

Json subtitles(const Json& planned) {
  if (!planned.is_array()) throw timeline::InvalidValue("planned units must be a list");
  Json out = Json::array();
  std::size_t i = 0;
  while (i < planned.size()) {
    const Json& key = block_key(planned[i]);
    std::size_t j = i + 1;
    while (j < planned.size() && timeline::same_value(block_key(planned[j]), key)) ++j;
    append_pages(out, block(planned[i], planned[j - 1]));
    i = j;
  }
  return out;
}

}  // namespace dubloom::relaxed_timeline
