/*
 * Splits a finite double into its shortest round-trip decimal digits, sign and exponent by parsing
 * the scientific output of std::to_chars, then writes them positionally with a decimal point.
 * append_positional reads only the fields that shortest_digits fills.
 */
#include "json/float_text.hpp"

#include <charconv>
#include <cstring>

namespace kelvane::json::detail {

ShortestDigits shortest_digits(double finite) {
  // Scientific form of the shortest round trip: [-]d[.ddd]e±XX.
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, finite, std::chars_format::scientific);
  ShortestDigits out;
  const char* p = buf;
  if (*p == '-') {
    out.negative = true;
    ++p;
  }
  // The point is dropped, so "1.5e-07" gives the digits "15".
  for (; p < r.ptr && *p != 'e'; ++p) {
    if (*p != '.') out.digits[out.count++] = *p;
  }
  ++p;  // 'e'
  const bool neg_exp = *p == '-';
  ++p;  // sign
  int e = 0;
  // "e-07" accumulates to 7, which is negated to -7.
  for (; p < r.ptr; ++p) e = e * 10 + (*p - '0');
  out.exponent = neg_exp ? -e : e;
  return out;
}

void append_positional(std::string& out, const ShortestDigits& d) {
  if (d.negative) out += '-';
  if (d.exponent < 0) {
    out += "0.";
    // An exponent of -7 gives "0.", then six zeros, then "15": 0.00000015.
    out.append(static_cast<std::size_t>(-d.exponent - 1), '0');
    out.append(d.digits, static_cast<std::size_t>(d.count));
    return;
  }
  const int int_len = d.exponent + 1;
  // Digits "15" with exponent 3 pad to "1500.0".
  if (d.count <= int_len) {
    out.append(d.digits, static_cast<std::size_t>(d.count));
    out.append(static_cast<std::size_t>(int_len - d.count), '0');
    out += ".0";
  } else {
    // Digits "15" with exponent 0 split into "1.5".
    out.append(d.digits, static_cast<std::size_t>(int_len));
    out += '.';
    out.append(d.digits + int_len, static_cast<std::size_t>(d.count - int_len));
  }
}

}  // namespace kelvane::json::detail
