// JSON records with their key order kept, and the one writer of numbers.
//
// Doubles are written in the shortest form that reads back as the same double, the way
// Python's repr writes them: "10.0", "0.1", "1e-05", "1e+16". Integers stay integers.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace dubloom {

using Json = nlohmann::ordered_json;

// Shortest round-trip decimal of a finite double, ".0" on whole values, exponent only
// below 1e-4 or from 1e16 upwards. Non-finite values give "nan", "inf" and "-inf".
std::string shortest(double value);

// The text of a JSON number: integers as digits, doubles in the shortest form.
// Throws std::invalid_argument when the value is not a number.
std::string number_text(const Json& value);

enum class JsonStyle {
  compact,   // {"a":1,"b":[1,2]}
  spaced,    // {"a": 1, "b": [1, 2]}   (Python's json.dumps default separators)
  indented,  // two spaces per level, "," at line ends, ": " after keys
};

// Writes a JSON value with doubles in the shortest form. Non-ASCII text is written as it
// is unless ensure_ascii is set. Non-finite doubles are written as NaN/Infinity/-Infinity.
std::string dump(const Json& value, JsonStyle style = JsonStyle::compact,
                 bool ensure_ascii = false);

// Parses JSON text; integers (no fraction, no exponent) stay integers.
// Throws nlohmann::json::parse_error on malformed text.
Json parse(std::string_view text);

// True for JSON numbers (integer or double), false for booleans and everything else.
inline bool is_number(const Json& value) { return value.is_number(); }

}  // namespace dubloom
