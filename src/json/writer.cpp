/*
 * Turns a Value into compact JSON text. write_to recurses through arrays and objects and appends
 * to one string. Integers go through std::to_chars, floats through the shortest digits from
 * float_text, and strings copy unescaped stretches in bulk.
 */
#include "json/writer.hpp"

#include <charconv>
#include <cmath>

#include "json/float_text.hpp"

namespace kelvane::json {
namespace {

void append_uint(std::string& out, std::uint64_t u) {
  // Twenty-four bytes hold the longest 64-bit integer: 20 digits unsigned, or a sign and 19
  // digits.
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, u);
  out.append(buf, r.ptr);
}

void append_int(std::string& out, std::int64_t i) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, i);
  out.append(buf, r.ptr);
}

}  // namespace

void write_float(std::string& out, double d) {
  if (!std::isfinite(d)) {
    out += "null";
    return;
  }
  const detail::ShortestDigits s = detail::shortest_digits(d);
  // With exponent 16, the value 1e16 takes the exponent form. Its digits are "1" with count 1, so
  // no point is written and the text is "1e+16". For 1.5e-7 the digits "15" give "1.5e-7".
  if (s.exponent >= -5 && s.exponent <= 15) {
    detail::append_positional(out, s);
    return;
  }
  if (s.negative) out += '-';
  out += s.digits[0];
  if (s.count > 1) {
    out += '.';
    out.append(s.digits + 1, static_cast<std::size_t>(s.count - 1));
  }
  out += 'e';
  out += s.exponent < 0 ? '-' : '+';
  // The sign is already written, so only the magnitude is appended.
  append_int(out, s.exponent < 0 ? -s.exponent : s.exponent);
}

void write_string(std::string& out, std::string_view s) {
  static constexpr char k_hex[] = "0123456789abcdef";
  out += '"';
  std::size_t run = 0;  // start of the pending unescaped run
  for (std::size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    // UTF-8 bytes from 0x80 up pass through unchanged, as part of the run.
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        out += "\\u00";
        out += k_hex[c >> 4];
        out += k_hex[c & 0xF];
    }
  }
  // Flushes the run that follows the last escape, or the whole text when nothing needed escaping.
  out.append(s.data() + run, s.size() - run);
  out += '"';
}

void write_to(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Kind::Null: out += "null"; return;
    case Kind::Bool: out += v.as_bool() ? "true" : "false"; return;
    case Kind::UInt: append_uint(out, v.as_uint()); return;
    case Kind::Int: append_int(out, v.as_int()); return;
    case Kind::Float: write_float(out, v.as_float()); return;
    case Kind::String: write_string(out, v.as_string()); return;
    case Kind::Array: {
      out += '[';
      bool first = true;
      for (const Value& e : v.as_array()) {
        if (!first) out += ',';
        first = false;
        write_to(out, e);
      }
      out += ']';
      return;
    }
    case Kind::Object: {
      out += '{';
      bool first = true;
      // std::map iterates in ascending key order, which gives the sorted keys the header promises.
      for (const auto& [key, e] : v.as_object()) {
        if (!first) out += ',';
        first = false;
        write_string(out, key);
        out += ':';
        write_to(out, e);
      }
      out += '}';
      return;
    }
  }
}

std::string write(const Value& v) {
  std::string out;
  write_to(out, v);
  return out;
}

}  // namespace kelvane::json
