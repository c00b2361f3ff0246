#pragma once
// The JSON writer: compact text (no blank or line break between tokens),
// object keys in ascending byte order at every level, a non-finite float as
// null. Cannot fail.

#include <string>
#include <string_view>

#include "json/value.hpp"

namespace kelvane::json {

// The JSON text of `v`.
std::string write(const Value& v);

// Appends the JSON text of `v` to `out`.
void write_to(std::string& out, const Value& v);

// Appends `s` (UTF-8) as a JSON string literal: only the quotation mark, the
// backslash and characters below U+0020 are escaped.
void write_string(std::string& out, std::string_view s);

// Appends a finite float in the fewest digits that read back as the same
// double: positional with at least one digit after the point when the
// exponent of the leading digit lies in [-5, 15] (1.0, 0.00001), otherwise
// d[.ddd]e±X (1e+16, 1.5e-7). NaN and infinities become null.
void write_float(std::string& out, double d);

}  // namespace kelvane::json
