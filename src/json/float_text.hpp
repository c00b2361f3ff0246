#pragma once
// Decimal forms of a finite double built from its shortest round-trip digits.
// Shared by the writer and by the reader's error messages.

#include <string>

namespace kelvane::json::detail {

// The shortest digits that read back as `d` and the decimal exponent of the
// first one: 1.5e-7 gives "15" and -7; zero gives "0" and 0.
struct ShortestDigits {
  char digits[24];
  int count = 0;
  int exponent = 0;
  bool negative = false;
};
ShortestDigits shortest_digits(double finite);

// Appends the digits positionally, never with an exponent, and always with a
// point and at least one digit after it (1e300 gives 1 and 300 zeros, then
// ".0"; 1.5e-7 gives 0.00000015).
void append_positional(std::string& out, const ShortestDigits& d);

}  // namespace kelvane::json::detail
