#pragma once
// The JSON writer. Output is compact (tokens are not separated by any
// whitespace) and every object, nested ones too, lists its keys sorted by
// their bytes, so equal values always give equal text. NaN and infinities are
// written as null, so writing never fails.

#include <string>
#include <string_view>

#include "json/value.hpp"

namespace kelvane::json {

// The JSON text of `v`.
std::string write(const Value& v);

// Appends the JSON text of `v` to `out`.
void write_to(std::string& out, const Value& v);

// Appends `s` (UTF-8) as a JSON string literal, escaping nothing but double
// quotes, backslashes and the control characters below U+0020.
void write_string(std::string& out, std::string_view s);

// Appends `d` in the shortest digit string that parses back to exactly `d`.
// Decimal exponents from -5 to 15 are written as plain decimals that always
// keep a fractional digit (1.0, 0.00001); anything larger or smaller uses
// exponent form (1e+16, 1.5e-7). NaN and infinities are written as null.
void write_float(std::string& out, double d);

}  // namespace kelvane::json
