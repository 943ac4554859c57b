// JSON records with their key order kept, and the one writer of numbers.
//
// Doubles are written in the shortest form that reads back as the same double, the way
// Python's repr writes them: "10.0", "0.1", "1e-05", "1e+16". Integers stay integers.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <limits>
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
// Works without recursion, so any depth can be written.
std::string dump(const Json& value, JsonStyle style = JsonStyle::compact,
                 bool ensure_ascii = false);

// Nesting allowed in JSON text from outside the process: far above any real document (the
// deepest record the client reads nests about ten levels), low enough that code walking a value
// recursively never runs out of stack.
inline constexpr std::size_t JSON_MAX_DEPTH = 512;

// What one source of JSON text may hold. Each source names its own size limit.
struct JsonLimits {
  std::size_t max_bytes = std::numeric_limits<std::size_t>::max();
  std::size_t max_depth = JSON_MAX_DEPTH;
  // Also reads the bare words NaN, Infinity and -Infinity as numbers, the way the writer
  // writes non-finite doubles (and Python's json module reads and writes them).
  bool non_finite = false;
};

// The one way in for JSON text: integers (no fraction, no exponent) stay integers, object
// keys keep their order (a repeated key keeps its first place and takes the last value), and
// building the value takes time linear in the text. Throws nlohmann::json::parse_error on
// malformed text, on text beyond the limits and on text holding a NUL byte.
Json parse(std::string_view text, const JsonLimits& limits = {});

// True for JSON numbers (integer or double), false for booleans and everything else.
inline bool is_number(const Json& value) { return value.is_number(); }

}  // namespace dubloom
