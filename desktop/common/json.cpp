#include "common/json.hpp"

#include <charconv>
#include <cmath>
#include <stdexcept>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

namespace dubloom {

std::string shortest(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  if (value == 0.0) return std::signbit(value) ? "-0.0" : "0.0";

  // Shortest round-trip digits, in scientific form: [-]d[.ddd]e[+-]xx
  char buffer[64];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  if (ec != std::errc()) throw std::runtime_error("number formatting failed");
  std::string_view text(buffer, static_cast<std::size_t>(end - buffer));

  bool negative = false;
  if (!text.empty() && text.front() == '-') {
    negative = true;
    text.remove_prefix(1);
  }
  auto e = text.find('e');
  std::string_view mantissa = text.substr(0, e);
  int exponent = 0;
  std::from_chars(text.data() + e + 1 + (text[e + 1] == '+' ? 1 : 0), text.data() + text.size(), exponent);

  std::string digits;
  for (char c : mantissa)
    if (c != '.') digits.push_back(c);

  std::string out = negative ? "-" : "";
  if (exponent >= -5 && exponent < 16) {
    // Python switches to exponent form below 1e-4: repr(0.0001) == '0.0001',
    // repr(0.00001) == '1e-05'.
    if (exponent < -4) {
      // fall through to exponent form below
    } else if (exponent < 0) {
      out += "0.";
      out.append(static_cast<std::size_t>(-exponent - 1), '0');
      out += digits;
      return out;
    } else {
      const auto point = static_cast<std::size_t>(exponent) + 1;
      if (digits.size() <= point) {
        out += digits;
        out.append(point - digits.size(), '0');
        out += ".0";
      } else {
        out += digits.substr(0, point);
        out += '.';
        out += digits.substr(point);
      }
      return out;
    }
  }
  out += digits.substr(0, 1);
  if (digits.size() > 1) {
    out += '.';
    out += digits.substr(1);
  }
  out += 'e';
  out += exponent < 0 ? '-' : '+';
  const int magnitude = exponent < 0 ? -exponent : exponent;
  if (magnitude < 10) out += '0';
  out += std::to_string(magnitude);
  return out;
}

std::string number_text(const Json& value) {
  if (value.is_number_integer()) return value.dump();
  if (value.is_number_float()) return shortest(value.get<double>());
  throw std::invalid_argument("not a number");
}

namespace {

void write_string(std::string& out, const std::string& text, bool ensure_ascii) {
  out += Json(text).dump(-1, ' ', ensure_ascii, Json::error_handler_t::replace);
}

void write_scalar(std::string& out, const Json& value, bool ensure_ascii) {
  switch (value.type()) {
    case Json::value_t::string:
      write_string(out, value.get_ref<const std::string&>(), ensure_ascii);
      return;
    case Json::value_t::number_float: {
      const double d = value.get<double>();
      if (std::isnan(d)) out += "NaN";
      else if (std::isinf(d)) out += d > 0 ? "Infinity" : "-Infinity";
      else out += shortest(d);
      return;
    }
    default:
      out += value.dump();
      return;
  }
}

// One open array or object of the writer: where it is and what comes next.
struct Open {
  const Json* value;
  Json::const_iterator next;
  bool first = true;
};

}  // namespace

std::string dump(const Json& value, JsonStyle style, bool ensure_ascii) {
  const bool indented = style == JsonStyle::indented;
  const char* item_separator = style == JsonStyle::spaced ? ", " : ",";
  const char* key_separator = style == JsonStyle::compact ? ":" : ": ";
  std::string out;
  auto newline = [&](std::size_t level) {
    out += '\n';
    out.append(level * 2, ' ');
  };
  std::vector<Open> open;
  // Writes one value: a scalar or an empty container at once, else opens it.
  auto begin = [&](const Json& item) {
    if (!item.is_structured()) return write_scalar(out, item, ensure_ascii);
    const bool object = item.is_object();
    if (item.empty()) {
      out += object ? "{}" : "[]";
      return;
    }
    out += object ? '{' : '[';
    open.push_back({&item, item.cbegin()});
  };
  begin(value);
  while (!open.empty()) {
    Open& top = open.back();
    const std::size_t depth = open.size();
    if (top.next == top.value->cend()) {
      if (indented) newline(depth - 1);
      out += top.value->is_object() ? '}' : ']';
      open.pop_back();
      continue;
    }
    if (!top.first) out += item_separator;
    top.first = false;
    if (indented) newline(depth);
    const auto item = top.next++;
    if (top.value->is_object()) {
      write_string(out, item.key(), ensure_ascii);
      out += key_separator;
    }
    begin(*item);  // may grow `open`: `top` is not used after this
  }
  return out;
}

namespace {

[[noreturn]] void refuse(std::size_t byte, const std::string& what) {
  throw Json::parse_error::create(101, byte, what, nullptr);
}

// Builds the value bottom-up: each open container collects its members in a frame of its own
// and becomes a value when it closes, so nothing is copied and a key is found through a hash
// index instead of a scan of the members before it.
class Builder {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  Builder(const JsonLimits& limits, const std::vector<std::size_t>* non_finite)
      : limits_(limits), non_finite_(non_finite) {}

  Json result;

  bool null() { return add(Json(nullptr)); }
  bool boolean(bool value) { return add(Json(value)); }
  bool number_integer(number_integer_t value) { return add(Json(value)); }
  bool number_unsigned(number_unsigned_t value) { return add(Json(value)); }
  bool number_float(number_float_t value, const string_t&) { return add(Json(value)); }
  bool string(string_t& value) {
    const std::size_t ordinal = strings_++;
    if (non_finite_ && next_mark_ < non_finite_->size() && (*non_finite_)[next_mark_] == ordinal) {
      ++next_mark_;
      if (value == "NaN") return add(Json(std::numeric_limits<double>::quiet_NaN()));
      if (value == "Infinity") return add(Json(std::numeric_limits<double>::infinity()));
      return add(Json(-std::numeric_limits<double>::infinity()));
    }
    return add(Json(std::move(value)));
  }
  bool binary(binary_t&) { return false; }
  bool start_object(std::size_t) { return open(true); }
  bool key(string_t& value) {
    ++strings_;
    frames_.back().key = std::move(value);
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(false); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& failure) {
    if (const auto* error = dynamic_cast<const Json::parse_error*>(&failure)) throw *error;
    refuse(position, failure.what());
  }

 private:
  struct Frame {
    bool object;
    std::vector<std::pair<std::string, Json>> members;  // objects
    std::unordered_map<std::string, std::size_t> index;   // objects: key -> member
    std::vector<Json> items;                               // arrays
    std::string key;                                       // objects: the key of the next value
  };

  bool open(bool object) {
    if (frames_.size() >= limits_.max_depth)
      refuse(0, "nesting deeper than " + std::to_string(limits_.max_depth) + " levels");
    frames_.push_back(Frame{object, {}, {}, {}, {}});
    return true;
  }

  bool close() {
    Frame frame = std::move(frames_.back());
    frames_.pop_back();
    Json value;
    if (frame.object) {
      value = Json::object();
      auto& members = value.get_ref<Json::object_t&>();
      members.reserve(frame.members.size());  // no reallocation: nothing is copied
      for (auto& [key, member] : frame.members) members.Container::emplace_back(std::move(key), std::move(member));
    } else {
      value = Json::array();
      value.get_ref<Json::array_t&>() = std::move(frame.items);
    }
    return add(std::move(value));
  }

  bool add(Json value) {
    if (frames_.empty()) {
      result = std::move(value);
      return true;
    }
    Frame& frame = frames_.back();
    if (!frame.object) {
      frame.items.push_back(std::move(value));
      return true;
    }
    const auto [found, fresh] = frame.index.try_emplace(frame.key, frame.members.size());
    if (fresh) frame.members.emplace_back(std::move(frame.key), std::move(value));
    else frame.members[found->second].second = std::move(value);
    return true;
  }

  const JsonLimits& limits_;
  const std::vector<std::size_t>* non_finite_;
  std::vector<Frame> frames_;
  std::size_t strings_ = 0;    // strings and keys seen so far, in text order
  std::size_t next_mark_ = 0;  // the next entry of non_finite_ to expect
};

// Rewrites the bare words NaN, Infinity and -Infinity outside strings as strings, and notes
// their places among the strings of the text, so that the builder turns exactly those (and no
// string of the document) into numbers.
std::string mark_non_finite(std::string_view text, std::vector<std::size_t>& marks) {
  std::string marked;
  marked.reserve(text.size());
  std::size_t strings = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"') {
      ++strings;
      const std::size_t start = i++;
      while (i < text.size() && text[i] != '"') i += text[i] == '\\' ? 2 : 1;
      marked.append(text.substr(start, std::min(i, text.size() - 1) - start + 1));
      continue;
    }
    bool replaced = false;
    for (std::string_view word : {"NaN", "Infinity", "-Infinity"}) {
      if (text.substr(i, word.size()) == word) {
        marks.push_back(strings++);
        marked += '"';
        marked += word;
        marked += '"';
        i += word.size() - 1;
        replaced = true;
        break;
      }
    }
    if (!replaced) marked += c;
  }
  return marked;
}

}  // namespace

Json parse(std::string_view text, const JsonLimits& limits) {
  if (text.size() > limits.max_bytes)
    refuse(0, "text longer than " + std::to_string(limits.max_bytes) + " bytes");
  // The parser would take a NUL byte for the end of the text and ignore the rest.
  if (const auto nul = text.find('\0'); nul != std::string_view::npos) refuse(nul + 1, "NUL byte in the text");
  std::vector<std::size_t> marks;
  std::string marked;
  if (limits.non_finite) {
    marked = mark_non_finite(text, marks);
    text = marked;
  }
  Builder builder(limits, limits.non_finite ? &marks : nullptr);
  Json::sax_parse(text.begin(), text.end(), &builder);
  return std::move(builder.result);
}

}  // namespace dubloom
