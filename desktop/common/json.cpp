#include "common/json.hpp"

#include <charconv>
#include <cmath>
#include <stdexcept>
#include <system_error>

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

void write(std::string& out, const Json& value, JsonStyle style, bool ensure_ascii, int depth) {
  const bool indented = style == JsonStyle::indented;
  auto newline = [&](int level) {
    out += '\n';
    out.append(static_cast<std::size_t>(level) * 2, ' ');
  };
  const char* item_separator = style == JsonStyle::spaced ? ", " : ",";
  const char* key_separator = style == JsonStyle::compact ? ":" : ": ";
  switch (value.type()) {
    case Json::value_t::object: {
      if (value.empty()) {
        out += "{}";
        return;
      }
      out += '{';
      bool first = true;
      for (auto it = value.begin(); it != value.end(); ++it) {
        if (!first) out += item_separator;
        first = false;
        if (indented) newline(depth + 1);
        write_string(out, it.key(), ensure_ascii);
        out += key_separator;
        write(out, it.value(), style, ensure_ascii, depth + 1);
      }
      if (indented) newline(depth);
      out += '}';
      return;
    }
    case Json::value_t::array: {
      if (value.empty()) {
        out += "[]";
        return;
      }
      out += '[';
      bool first = true;
      for (const auto& item : value) {
        if (!first) out += item_separator;
        first = false;
        if (indented) newline(depth + 1);
        write(out, item, style, ensure_ascii, depth + 1);
      }
      if (indented) newline(depth);
      out += ']';
      return;
    }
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

}  // namespace

std::string dump(const Json& value, JsonStyle style, bool ensure_ascii) {
  std::string out;
  write(out, value, style, ensure_ascii, 0);
  return out;
}

Json parse(std::string_view text) { return Json::parse(text.begin(), text.end()); }

}  // namespace dubloom
