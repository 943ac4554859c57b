/*
 * Looks up fields in JSON records, decides when two values count as equal, and builds new records
 * with their storage reserved up front. The readers all rest on find_field and differ in what they
 * do about a missing or mistyped value: return a null, use a fallback or throw. Equality exists
 * twice, as a direct comparison in same_value and as text in canonical_key, and the two must
 * change together or hashed lookups will disagree with comparisons. The building helpers work on
 * the vector beneath a JSON object, so they need an object to start from.
 */
#include "timeline/records.hpp"

#include "timeline/errors.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

namespace dubloom::timeline {

// The pointer leads into the record itself, so it must not be used after the record gains fields
// or is destroyed.
const Json* find_field(const Json& record, std::string_view key) {
  if (!record.is_object()) return nullptr;
  const auto it = record.find(key);
  return it == record.end() ? nullptr : &*it;
}

bool has_field(const Json& record, std::string_view key) { return find_field(record, key) != nullptr; }

const Json& field_or_null(const Json& record, std::string_view key) {
  static const Json null_value;  // immutable, shared by every reader
  const Json* value = find_field(record, key);
  return value ? *value : null_value;
}

bool is_number(const Json& value) { return value.is_number(); }

bool is_finite_number(const Json& value) {
  return value.is_number() && std::isfinite(value.get<double>());
}

// The test is on the stored kind, not the value: 7 qualifies and 7.0 does not, although same_value
// finds them equal.
bool is_identity(const Json& value) { return value.is_number_integer() || value.is_string(); }

double to_double(const Json& value) {
  if (!value.is_number()) throw InvalidValue("value is not a number");
  return value.get<double>();
}

const Json& required_field(const Json& record, std::string_view key) {
  const Json* value = find_field(record, key);
  if (!value) throw MissingField(std::string(key));
  return *value;
}

double number_field(const Json& record, std::string_view key) {
  const Json& value = required_field(record, key);
  if (!value.is_number()) throw InvalidValue("field \"" + std::string(key) + "\" is not a number");
  return value.get<double>();
}

// Only absent and null give the fallback. A wrong kind, such as the text "1.5", throws and is not
// silently replaced.
double number_field_or(const Json& record, std::string_view key, double fallback) {
  const Json* value = find_field(record, key);
  if (!value || value->is_null()) return fallback;
  if (!value->is_number()) throw InvalidValue("field \"" + std::string(key) + "\" is not a number");
  return value->get<double>();
}

bool truthy(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return false;
    case Json::value_t::boolean: return value.get<bool>();
    case Json::value_t::number_integer: return value.get<std::int64_t>() != 0;
    case Json::value_t::number_unsigned: return value.get<std::uint64_t>() != 0;
    // NaN differs from 0.0, so it counts as true.
    case Json::value_t::number_float: return value.get<double>() != 0.0;
    case Json::value_t::string: return !value.get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object: return !value.empty();
    default: return true;
  }
}

namespace {

// Exact comparison of two JSON numbers of any kinds.
bool same_number(const Json& a, const Json& b) {
  // The double is converted to an integer, never the reverse. Converting 9007199254740993 to
  // double would round it to 9007199254740992 and make two different numbers equal.
  if (a.is_number_float() || b.is_number_float()) {
    if (a.is_number_float() && b.is_number_float()) return a.get<double>() == b.get<double>();
    const Json& d = a.is_number_float() ? a : b;
    const Json& i = a.is_number_float() ? b : a;
    const double x = d.get<double>();
    // Fractions, NaN and infinities equal no integer. This also has to come before the casts
    // below, which are undefined for values the integer type cannot hold.
    if (!std::isfinite(x) || std::trunc(x) != x) return false;
    if (i.is_number_unsigned()) {
      // 2^64 is exactly representable; anything at or above it cannot equal a uint64.
      if (x < 0.0 || x >= 18446744073709551616.0) return false;
      return static_cast<std::uint64_t>(x) == i.get<std::uint64_t>();
    }
    // The lower bound is a valid int64 and is allowed. The upper one is 2^63, one past the
    // largest, and is excluded.
    if (x < -9223372036854775808.0 || x >= 9223372036854775808.0) return false;
    return static_cast<std::int64_t>(x) == i.get<std::int64_t>();
  }
  // Both integers, possibly one signed and one unsigned.
  if (a.is_number_unsigned() && b.is_number_unsigned()) return a.get<std::uint64_t>() == b.get<std::uint64_t>();
  if (a.is_number_unsigned() || b.is_number_unsigned()) {
    const Json& u = a.is_number_unsigned() ? a : b;
    const Json& s = a.is_number_unsigned() ? b : a;
    const std::int64_t sv = s.get<std::int64_t>();
    // The sign is tested first because a cast of -1 to unsigned would give the largest uint64 and
    // could match it.
    return sv >= 0 && static_cast<std::uint64_t>(sv) == u.get<std::uint64_t>();
  }
  return a.get<std::int64_t>() == b.get<std::int64_t>();
}

// Numbers get the prefix n and text keeps its JSON quotes, so 2 and "2" produce different keys.
void append_canonical(std::string& out, const Json& value) {
  switch (value.type()) {
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      out += 'n';
      out += value.dump();
      return;
    case Json::value_t::number_float: {
      const double x = value.get<double>();
      out += 'n';
      // A whole double is written like an integer, so 2.0 and 2 both give "n2", and -0.0 gives
      // "n0". Doubles with a fraction or beyond the integer ranges take the "nf" form, which no
      // integer can produce.
      if (std::isfinite(x) && std::trunc(x) == x && x >= -9223372036854775808.0 &&
          x < 18446744073709551616.0) {
        if (x < 9223372036854775808.0)
          out += std::to_string(static_cast<std::int64_t>(x));
        else
          out += std::to_string(static_cast<std::uint64_t>(x));
      } else {
        out += 'f';
        out += shortest(x);
      }
      return;
    }
    case Json::value_t::array:
      out += '[';
      for (const auto& item : value) {
        append_canonical(out, item);
        out += ',';
      }
      out += ']';
      return;
    case Json::value_t::object: {
      std::vector<std::pair<std::string_view, const Json*>> items;
      for (auto it = value.begin(); it != value.end(); ++it) items.emplace_back(it.key(), &it.value());
      // Sorting removes the effect of key order: {"b":1,"a":2.0} and {"a":2,"b":1} both become
      // {"a":n2,"b":n1,}.
      std::sort(items.begin(), items.end(),
                [](const auto& l, const auto& r) { return l.first < r.first; });
      out += '{';
      for (const auto& [key, item] : items) {
        out += Json(std::string(key)).dump();
        out += ':';
        append_canonical(out, *item);
        out += ',';
      }
      out += '}';
      return;
    }
    default:
      out += value.dump();
      return;
  }
}

}  // namespace

bool same_value(const Json& left, const Json& right) {
  // Numbers are handled before the type check, which would otherwise separate 1 from 1.0.
  if (left.is_number() && right.is_number()) return same_number(left, right);
  if (left.type() != right.type()) return false;
  switch (left.type()) {
    case Json::value_t::array: {
      if (left.size() != right.size()) return false;
      for (std::size_t i = 0; i < left.size(); ++i)
        if (!same_value(left[i], right[i])) return false;
      return true;
    }
    case Json::value_t::object: {
      if (left.size() != right.size()) return false;
      for (auto it = left.begin(); it != left.end(); ++it) {
        const auto other = right.find(it.key());
        if (other == right.end() || !same_value(it.value(), *other)) return false;
      }
      return true;
    }
    default:
      return left == right;
  }
}

bool same_field(const Json& left, const Json& right, std::string_view key) {
  return same_value(field_or_null(left, key), field_or_null(right, key));
}

std::string canonical_key(const Json& value) {
  std::string out;
  append_canonical(out, value);
  return out;
}

Json record_with_room(std::size_t fields) {
  Json out = Json::object();
  out.get_ref<Json::object_t&>().reserve(fields);
  return out;
}

// The room is reserved before the first field is copied, so neither the copying nor the next
// `extra` appends reallocate. Field order is kept.
Json copy_with_room(const Json& record, std::size_t extra) {
  if (!record.is_object()) return record;
  const auto& source = record.get_ref<const Json::object_t&>();
  Json out = record_with_room(source.size() + extra);
  auto& fields = out.get_ref<Json::object_t&>();
  for (const auto& field : source) fields.emplace_back(field.first, field.second);
  return out;
}

// Appends without looking for the key, so using it for a key already held would store that key
// twice; set_field is the one that searches.
void append_field(Json& record, std::string_view key, Json value) {
  record.get_ref<Json::object_t&>().emplace_back(std::string(key), std::move(value));
}

// A replaced field keeps its position in the record, while a new one goes to the end. The search
// is linear.
void set_field(Json& record, std::string_view key, Json value) {
  auto& fields = record.get_ref<Json::object_t&>();
  for (auto& field : fields) {
    if (field.first == key) {
      field.second = std::move(value);
      return;
    }
  }
  fields.emplace_back(std::string(key), std::move(value));
}

}  // namespace dubloom::timeline
