/*
 * Reserves a record's field vector up front and then works on that vector directly, so additions
 * within the reserved room do not reallocate it.
 */
#include "duration_timeline/record_room.hpp"

#include <string>
#include <utility>

namespace dubloom::duration_timeline {

Json record_with_room(std::size_t fields) {
  Json out = Json::object();
  out.get_ref<Json::object_t&>().reserve(fields);
  return out;
}

Json copy_with_room(const Json& record, std::size_t extra) {
  const auto& source = record.get_ref<const Json::object_t&>();
  Json out = record_with_room(source.size() + extra);
  auto& fields = out.get_ref<Json::object_t&>();
  for (const auto& field : source) fields.emplace_back(field.first, field.second);
  return out;
}

// No lookup is made, so appending a key already held leaves two entries for it.
void append_field(Json& record, std::string_view key, Json value) {
  record.get_ref<Json::object_t&>().emplace_back(std::string(key), std::move(value));
}

void set_field(Json& record, std::string_view key, Json value) {
  auto& fields = record.get_ref<Json::object_t&>();
  // A linear scan; the first match keeps its position, so replacing a value does not change the
  // field order.
  for (auto& field : fields)
    if (field.first == key) {
      field.second = std::move(value);
      return;
    }
  fields.emplace_back(std::string(key), std::move(value));
}

}  // namespace dubloom::duration_timeline
