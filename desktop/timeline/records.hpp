// Reading and comparing timing records (JSON objects from the cloud).
//
// Comparison rules shared by every planner: numbers compare by value (an integer equals a
// double of the same value, exactly), a field read with a default compares absent and null
// alike, and whole records compare by their set of keys and values, whatever the key order.
// Booleans are not numbers.
#pragma once

#include "common/json.hpp"

#include <cstddef>
#include <string>
#include <string_view>

namespace dubloom::timeline {

// The field's value, or nullptr when the record is not an object or lacks the key.
const Json* find_field(const Json& record, std::string_view key);

// True when the record is an object holding the key (null values count as present).
bool has_field(const Json& record, std::string_view key);

// The field's value, or a null value when absent (the "read with a default of null" rule).
const Json& field_or_null(const Json& record, std::string_view key);

// A JSON number (integer or double; not a boolean).
bool is_number(const Json& value);
// A JSON number whose double value is finite.
bool is_finite_number(const Json& value);
// An integer or a text: the kinds an identity ("id", "window_id") may have.
bool is_identity(const Json& value);

// The value as a double; InvalidValue("value is not a number") for anything but a number.
double to_double(const Json& value);

// The required field as a double: MissingField when absent, InvalidValue when not a number.
double number_field(const Json& record, std::string_view key);

// The field as a double, or fallback when it is absent or null; InvalidValue when it is
// present and not a number.
double number_field_or(const Json& record, std::string_view key, double fallback);

// The required field's value: MissingField when absent.
const Json& required_field(const Json& record, std::string_view key);

// Truthiness as the cloud reads flags: null, false, 0, 0.0, "", [] and {} are false.
bool truthy(const Json& value);

// Equality of values under the comparison rules (recursively for arrays and objects).
bool same_value(const Json& left, const Json& right);

// Equality of one field of two records, absent equal to null.
bool same_field(const Json& left, const Json& right, std::string_view key);

// A text that is equal for two values exactly when same_value holds (NaN aside, which
// same_value never finds equal): usable as a hash key.
std::string canonical_key(const Json& value);

// Building records without hidden copies. A record keeps its fields in a vector whose
// elements cannot be moved (their keys are const), so each growth of it copies every value
// already in the record: a plan record growing past its segment list would copy the whole list
// again, and a copied unit gaining its planned fields one by one would copy all its fields
// several times. These helpers make the room first.

// An empty record with room for `fields` keys.
Json record_with_room(std::size_t fields);

// A copy of a record with room for `extra` more keys (a plain copy when it is not an object).
Json copy_with_room(const Json& record, std::size_t extra);

// Appends a key the record (an object) does not hold yet.
void append_field(Json& record, std::string_view key, Json value);

// Sets a field in place, or appends it when the record (an object) does not hold it yet.
void set_field(Json& record, std::string_view key, Json value);

}  // namespace dubloom::timeline
