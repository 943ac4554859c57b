// Building JSON records without hidden copies.
//
// A record keeps its fields in a vector whose elements cannot be moved (their keys are const),
// so each growth of it copies every value already in the record: a plan record growing past
// its segment list would copy the whole list again, and a copied unit gaining its planned
// fields one by one would copy all its fields several times. These helpers make the room first.
#pragma once

#include "common/json.hpp"

#include <cstddef>
#include <string_view>

namespace dubloom::duration_timeline {

// An empty record with room for `fields` keys.
Json record_with_room(std::size_t fields);

// A copy of a record (a JSON object) with room for `extra` more keys.
Json copy_with_room(const Json& record, std::size_t extra);

// Appends a key the record does not hold yet.
void append_field(Json& record, std::string_view key, Json value);

// Sets a field in place, or appends it when the record does not hold it yet.
void set_field(Json& record, std::string_view key, Json value);

}  // namespace dubloom::duration_timeline
