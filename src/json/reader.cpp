#include "json/reader.hpp"

#include <algorithm>
#include <charconv>
#include <limits>
#include <system_error>

#include "base/text.hpp"  // append_utf8
#include "json/float_text.hpp"

namespace kelvane::json {

enum class Reader::Code : unsigned char {
  EofValue,
  EofList,
  EofObject,
  EofString,
  ExpectedColon,
  ExpectedListCommaOrEnd,
  ExpectedObjectCommaOrEnd,
  ExpectedValue,
  ExpectedIdent,
  KeyMustBeString,
  TrailingComma,
  TrailingCharacters,
  InvalidNumber,
  NumberOutOfRange,
  InvalidEscape,
  InvalidCodePoint,
  ControlCharacter,
  LoneLeadingSurrogate,
  UnexpectedEndOfHexEscape,
  RecursionLimit,
};

namespace {

std::string_view code_text(unsigned code) {
  static constexpr std::string_view k_texts[] = {
      "EOF while parsing a value",
      "EOF while parsing a list",
      "EOF while parsing an object",
      "EOF while parsing a string",
      "expected `:`",
      "expected `,` or `]`",
      "expected `,` or `}`",
      "expected value",
      "expected ident",
      "key must be a string",
      "trailing comma",
      "trailing characters",
      "invalid number",
      "number out of range",
      "invalid escape",
      "invalid unicode code point",
      "control character (\\u0000-\\u001F) found while parsing a string",
      "lone leading surrogate in hex escape",
      "unexpected end of hex escape",
      "recursion limit exceeded",
  };
  return k_texts[code];
}

bool is_digit(int c) { return c >= '0' && c <= '9'; }

// Bytes that end the fast scan inside a string: the closing quote, an escape,
// and the control characters that must not appear raw. The checked table
// stops at every byte from 0x80 up as well, so that multi-byte sequences are
// validated while runs of ASCII still go eight bytes at a time.
struct StringStops {
  bool stop[256] = {};
  constexpr explicit StringStops(bool non_ascii) {
    for (int c = 0; c < 0x20; ++c) stop[c] = true;
    stop[static_cast<unsigned char>('"')] = true;
    stop[static_cast<unsigned char>('\\')] = true;
    if (non_ascii)
      for (int c = 0x80; c < 0x100; ++c) stop[c] = true;
  }
};
constexpr StringStops k_stops(false);
constexpr StringStops k_checked_stops(true);

inline const char* scan_plain(const char* p, const char* end, const StringStops& t) {
  // Eight bytes at a time while none of them needs attention.
  while (end - p >= 8) {
    if (t.stop[static_cast<unsigned char>(p[0])] || t.stop[static_cast<unsigned char>(p[1])] ||
        t.stop[static_cast<unsigned char>(p[2])] || t.stop[static_cast<unsigned char>(p[3])] ||
        t.stop[static_cast<unsigned char>(p[4])] || t.stop[static_cast<unsigned char>(p[5])] ||
        t.stop[static_cast<unsigned char>(p[6])] || t.stop[static_cast<unsigned char>(p[7])])
      break;
    p += 8;
  }
  while (p != end && !t.stop[static_cast<unsigned char>(*p)]) ++p;
  return p;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A decoded string as error messages show it: quoted, with \" \\ \n \r \t \0
// and \u{..} for the other C0 and C1 control characters. Works on bytes, so
// text that is not valid UTF-8 cannot make it read out of bounds.
std::string debug_quote(std::string_view s) {
  static constexpr char k_hex[] = "0123456789abcdef";
  std::string out = "\"";
  out.reserve(s.size() + 2);
  for (std::size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case 0: out += "\\0"; continue;
      default: break;
    }
    unsigned cp = 0x100;  // none
    if (c < 0x20 || c == 0x7F) {
      cp = c;
    } else if (c == 0xC2 && i + 1 < s.size()) {
      const unsigned char d = static_cast<unsigned char>(s[i + 1]);
      if (d >= 0x80 && d <= 0x9F) {
        cp = d;  // U+0080..U+009F
        ++i;
      }
    }
    if (cp == 0x100) {
      out += static_cast<char>(c);
      continue;
    }
    out += "\\u{";
    if (cp >= 0x10) out += k_hex[cp >> 4];
    out += k_hex[cp & 0xF];
    out += '}';
  }
  out += '"';
  return out;
}

std::string describe_float(double d) {
  std::string out;
  detail::append_positional(out, detail::shortest_digits(d));
  return out;
}

}  // namespace

std::string ReadError::text() const {
  std::string out;
  if (!path.empty()) {
    out += path;
    out += ": ";
  }
  out += message;
  out += " at line ";
  out += std::to_string(line);
  out += " column ";
  out += std::to_string(column);
  return out;
}

// ---- errors ----

bool Reader::fail(const char* at, Code code) {
  error_class_ = ErrorClass::Syntax;
  message_ = code_text(static_cast<unsigned>(code));
  error_at_ = at;
  if (tracks_path()) error_path_ = path_text();
  return false;
}

bool Reader::data_error_at(const char* at, std::string message) {
  error_class_ = ErrorClass::Data;
  message_ = std::move(message);
  error_at_ = at;
  if (tracks_path()) error_path_ = path_text();
  return false;
}

bool Reader::data_error(std::string message) { return data_error_at(p_, std::move(message)); }

bool Reader::data_error_after_close(char close, std::string message) {
  // Such errors are found with the closing bracket still ahead; the position
  // is taken after it, where reading the container would have ended.
  if (peek() == static_cast<unsigned char>(close)) ++p_;
  return data_error(std::move(message));
}

bool Reader::eof_value() { return peek_error(Code::EofValue); }

std::string Reader::path_text() const {
  std::string out;
  bool first = true;
  for (const PathSegment& s : path_) {
    if (s.is_index) {
      out += '[';
      out += std::to_string(s.index);
      out += ']';
    } else {
      if (!first) out += '.';
      out += s.key;
    }
    first = false;
  }
  return out;
}

ReadError Reader::take_error() const {
  ReadError e;
  e.error_class = error_class_;
  e.message = message_;
  e.path = error_path_;
  // Line and column are worked out only now, from the text before the stop.
  const char* at = error_at_ ? error_at_ : p_;
  const char* line_start = begin_;
  std::size_t line = 1;
  for (const char* q = begin_; q < at; ++q) {
    if (*q == '\n') {
      ++line;
      line_start = q + 1;
    }
  }
  e.line = line;
  e.column = static_cast<std::size_t>(at - line_start);
  return e;
}

void Reader::push_key(std::string_view key) {
  PathSegment s;
  s.key.assign(key);
  path_.push_back(std::move(s));
}

void Reader::push_index(std::size_t index) {
  PathSegment s;
  s.index = index;
  s.is_index = true;
  path_.push_back(std::move(s));
}

// ---- tokens ----

bool Reader::ident(std::string_view rest) {
  for (char want : rest) {
    if (p_ == end_) return error(Code::EofValue);
    if (*p_++ != want) return error(Code::ExpectedIdent);
  }
  return true;
}

// The cursor is on the first digit (after the sign when `negative`); `start`
// is where the number began, sign included.
bool Reader::parse_number(bool negative, const char* start, Number& out) {
  if (p_ == end_) return error(Code::EofValue);
  const char first = *p_++;
  std::uint64_t sig = 0;
  bool too_long = false;
  if (first == '0') {
    if (p_ != end_ && is_digit(*p_)) return peek_error(Code::InvalidNumber);
  } else if (first >= '1' && first <= '9') {
    sig = static_cast<std::uint64_t>(first - '0');
    constexpr std::uint64_t k_max = std::numeric_limits<std::uint64_t>::max();
    while (p_ != end_ && is_digit(*p_)) {
      const auto d = static_cast<std::uint64_t>(*p_ - '0');
      if (!too_long && sig >= k_max / 10 && (sig > k_max / 10 || d > k_max % 10)) too_long = true;
      if (!too_long) sig = sig * 10 + d;
      ++p_;
    }
  } else {
    return error(Code::InvalidNumber);
  }

  bool is_float = too_long;
  if (p_ != end_ && *p_ == '.') {
    ++p_;
    if (p_ == end_) return peek_error(Code::EofValue);
    if (!is_digit(*p_)) return peek_error(Code::InvalidNumber);
    while (p_ != end_ && is_digit(*p_)) ++p_;
    is_float = true;
  }
  if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
    ++p_;
    if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
    if (p_ == end_) return error(Code::EofValue);
    if (!is_digit(*p_++)) return error(Code::InvalidNumber);
    while (p_ != end_ && is_digit(*p_)) ++p_;
    is_float = true;
  }

  if (!is_float) {
    if (!negative) {
      out.kind = Number::Kind::UInt;
      out.u = sig;
    } else if (sig != 0 && sig <= (std::uint64_t{1} << 63)) {
      out.kind = Number::Kind::Int;
      out.i = static_cast<std::int64_t>(0 - sig);
    } else {
      // -0 and integers below the 64-bit minimum are floating point.
      out.kind = Number::Kind::Float;
      out.f = -static_cast<double>(sig);
    }
    return true;
  }

  out.kind = Number::Kind::Float;
  const auto r = std::from_chars(start, p_, out.f);
  if (r.ec == std::errc::result_out_of_range) {
    // Either too large (an error) or too small (it reads as zero). The
    // decimal magnitude tells which: count the significant integer digits,
    // or the zeros after the point, and add the exponent.
    const char* q = start + (negative ? 1 : 0);
    long long mag = 0;
    const char* int_begin = q;
    while (q != p_ && is_digit(*q)) ++q;
    const char* int_end = q;
    const char* nz = int_begin;
    while (nz != int_end && *nz == '0') ++nz;
    if (nz != int_end) {
      mag = int_end - nz - 1;
    } else if (q != p_ && *q == '.') {
      const char* f = q + 1;
      while (f != p_ && *f == '0') ++f;
      mag = -(f - q);
    }
    while (q != p_ && *q != 'e' && *q != 'E') ++q;
    if (q != p_) {
      ++q;
      bool neg_exp = false;
      if (*q == '+' || *q == '-') neg_exp = *q++ == '-';
      long long e = 0;
      for (; q != p_; ++q) e = std::min<long long>(e * 10 + (*q - '0'), 1'000'000'000'000LL);
      mag += neg_exp ? -e : e;
    }
    if (mag >= 0) return error(Code::NumberOutOfRange);
    out.f = negative ? -0.0 : 0.0;
  }
  return true;
}

bool Reader::hex4(unsigned& out) {
  if (end_ - p_ < 4) {
    p_ = end_;
    return error(Code::EofString);
  }
  unsigned n = 0;
  bool bad = false;
  for (int k = 0; k < 4; ++k) {
    const int h = hex_value(p_[k]);
    if (h < 0) bad = true;
    n = (n << 4) | static_cast<unsigned>(h & 0xF);
  }
  p_ += 4;
  if (bad) return error(Code::InvalidEscape);
  out = n;
  return true;
}

// The cursor is just past the backslash.
bool Reader::parse_escape(std::string& out) {
  if (p_ == end_) return error(Code::EofString);
  const char c = *p_++;
  switch (c) {
    case '"': out += '"'; return true;
    case '\\': out += '\\'; return true;
    case '/': out += '/'; return true;
    case 'b': out += '\b'; return true;
    case 'f': out += '\f'; return true;
    case 'n': out += '\n'; return true;
    case 'r': out += '\r'; return true;
    case 't': out += '\t'; return true;
    case 'u': break;
    default: return error(Code::InvalidEscape);
  }
  unsigned n = 0;
  if (!hex4(n)) return false;
  if (n >= 0xDC00 && n <= 0xDFFF) return error(Code::LoneLeadingSurrogate);
  if (n < 0xD800 || n > 0xDBFF) {
    append_utf8(out, static_cast<char32_t>(n));
    return true;
  }
  // A leading surrogate must be followed by an escaped trailing one.
  if (p_ == end_) return error(Code::EofString);
  if (*p_++ != '\\') return error(Code::UnexpectedEndOfHexEscape);
  if (p_ == end_) return error(Code::EofString);
  if (*p_++ != 'u') return error(Code::UnexpectedEndOfHexEscape);
  unsigned n2 = 0;
  if (!hex4(n2)) return false;
  if (n2 < 0xDC00 || n2 > 0xDFFF) return error(Code::LoneLeadingSurrogate);
  append_utf8(out, static_cast<char32_t>((((n - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000));
  return true;
}

// Moves the cursor over string bytes that need no decoding: to the closing
// quote, a backslash, a control character or the end. Request bodies are
// checked for UTF-8 on the way; reply text was made valid UTF-8 before it
// reached the reader, so its bytes from 0x80 up pass unexamined.
bool Reader::scan_string_run() {
  if (mode_ != Mode::Request) {
    p_ = scan_plain(p_, end_, k_stops);
    return true;
  }
  for (;;) {
    p_ = scan_plain(p_, end_, k_checked_stops);
    if (p_ == end_ || static_cast<unsigned char>(*p_) < 0x80) return true;
    if (!utf8_sequence()) return false;
  }
}

// The cursor is on a byte from 0x80 up. Takes one well-formed multi-byte
// sequence: the shortest form of a code point up to U+10FFFF that is no
// surrogate. Otherwise reading stops just past the first byte that cannot
// belong to such a sequence (a stray continuation byte, C0, C1 or F5 to FF as
// a leading byte, or whatever stands where a continuation byte must), as it
// does past the offending byte of a raw control character or a bad escape.
bool Reader::utf8_sequence() {
  const unsigned char lead = static_cast<unsigned char>(*p_);
  int continuations = 0;
  // The allowed range of the first continuation byte; the others take 80..BF.
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    continuations = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    continuations = 2;
    if (lead == 0xE0) low = 0xA0;   // below: an overlong form
    if (lead == 0xED) high = 0x9F;  // above: a surrogate
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    continuations = 3;
    if (lead == 0xF0) low = 0x90;   // below: an overlong form
    if (lead == 0xF4) high = 0x8F;  // above: beyond U+10FFFF
  } else {
    return peek_error(Code::InvalidCodePoint);
  }
  ++p_;
  for (int k = 0; k < continuations; ++k) {
    if (p_ == end_) return error(Code::EofString);
    const unsigned char c = static_cast<unsigned char>(*p_);
    if (c < low || c > high) return peek_error(Code::InvalidCodePoint);
    low = 0x80;
    high = 0xBF;
    ++p_;
  }
  return true;
}

// The cursor is just past the opening quote. Without escapes `out` views the
// input itself; otherwise the decoded text in scratch_.
bool Reader::parse_str(std::string_view& out) {
  const char* start = p_;
  if (!scan_string_run()) return false;
  if (p_ == end_) return error(Code::EofString);
  if (*p_ == '"') {
    out = std::string_view(start, static_cast<std::size_t>(p_ - start));
    ++p_;
    return true;
  }
  scratch_.assign(start, p_);
  for (;;) {
    if (p_ == end_) return error(Code::EofString);
    const char c = *p_;
    if (c == '"') {
      ++p_;
      out = scratch_;
      return true;
    }
    ++p_;
    if (c == '\\') {
      if (!parse_escape(scratch_)) return false;
    } else {
      return error(Code::ControlCharacter);
    }
    const char* run = p_;
    if (!scan_string_run()) return false;
    scratch_.append(run, p_);
  }
}

bool Reader::parse_str_into(std::string& out) {
  const char* start = p_;
  if (!scan_string_run()) return false;
  if (p_ != end_ && *p_ == '"') {
    out.assign(start, p_);
    ++p_;
    return true;
  }
  p_ = start;
  std::string_view v;
  if (!parse_str(v)) return false;
  out.assign(v);
  return true;
}

// Skipped strings are checked for well-formed escapes only; what a \u
// escape means, or whether the raw bytes are UTF-8, does not matter for a
// value nobody reads.
bool Reader::skip_escape() {
  if (p_ == end_) return error(Code::EofString);
  switch (*p_++) {
    case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
      return true;
    case 'u': {
      unsigned n = 0;
      return hex4(n);
    }
    default:
      return error(Code::InvalidEscape);
  }
}

bool Reader::skip_str() {
  for (;;) {
    p_ = scan_plain(p_, end_, k_stops);
    if (p_ == end_) return error(Code::EofString);
    const char c = *p_;
    if (c == '"') {
      ++p_;
      return true;
    }
    if (c != '\\') return error(Code::ControlCharacter);
    ++p_;
    if (!skip_escape()) return false;
  }
}

bool Reader::skip_number() {
  // The cursor is on the first digit (past a minus sign). Only the syntax
  // is checked: a skipped number is never converted, so its size is no error.
  const int first = p_ != end_ ? static_cast<unsigned char>(*p_++) : 0;
  if (first == '0') {
    if (p_ != end_ && is_digit(*p_)) return peek_error(Code::InvalidNumber);
  } else if (first >= '1' && first <= '9') {
    while (p_ != end_ && is_digit(*p_)) ++p_;
  } else {
    return error(Code::InvalidNumber);
  }
  if (p_ != end_ && *p_ == '.') {
    ++p_;
    bool digits = false;
    while (p_ != end_ && is_digit(*p_)) {
      ++p_;
      digits = true;
    }
    if (!digits) return peek_error(Code::InvalidNumber);
  }
  if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
    ++p_;
    if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
    const int d = p_ != end_ ? static_cast<unsigned char>(*p_++) : 0;
    if (!is_digit(d)) return error(Code::InvalidNumber);
    while (p_ != end_ && is_digit(*p_)) ++p_;
  }
  return true;
}

std::string Reader::describe_number(const Number& n) const {
  switch (n.kind) {
    case Number::Kind::UInt: return "integer `" + std::to_string(n.u) + "`";
    case Number::Kind::Int: return "integer `" + std::to_string(n.i) + "`";
    case Number::Kind::Float: break;
  }
  return "floating point `" + describe_float(n.f) + "`";
}

// ---- containers ----

bool Reader::enter() {
  if (++depth_ > k_max_depth) return peek_error(Code::RecursionLimit);
  ++p_;
  return true;
}

Reader::Step Reader::seq_next(bool& first) {
  int c = peek();
  if (c == ']') return Step::End;
  if (c == ',' && !first) {
    ++p_;
    c = peek();
  } else if (c >= 0) {
    if (!first) return peek_error(Code::ExpectedListCommaOrEnd), Step::Fail;
    first = false;
  } else {
    return peek_error(Code::EofList), Step::Fail;
  }
  if (c == ']') return peek_error(Code::TrailingComma), Step::Fail;
  if (c < 0) return peek_error(Code::EofValue), Step::Fail;
  return Step::Item;
}

bool Reader::seq_end() {
  const int c = peek();
  if (c == ']') {
    ++p_;
    return true;
  }
  if (c == ',') {
    ++p_;
    return peek_error(peek() == ']' ? Code::TrailingComma : Code::TrailingCharacters);
  }
  return peek_error(c >= 0 ? Code::TrailingCharacters : Code::EofList);
}

Reader::Step Reader::map_next_key(bool& first, std::string_view& key) {
  int c = peek();
  if (c == '}') return Step::End;
  if (c == ',' && !first) {
    ++p_;
    c = peek();
  } else if (c >= 0) {
    if (!first) return peek_error(Code::ExpectedObjectCommaOrEnd), Step::Fail;
    first = false;
  } else {
    return peek_error(Code::EofObject), Step::Fail;
  }
  if (c == '"') {
    ++p_;
    return parse_str(key) ? Step::Item : Step::Fail;
  }
  if (c == '}') return peek_error(Code::TrailingComma), Step::Fail;
  if (c < 0) return peek_error(Code::EofValue), Step::Fail;
  return peek_error(Code::KeyMustBeString), Step::Fail;
}

bool Reader::map_colon() {
  const int c = peek();
  if (c == ':') {
    ++p_;
    return true;
  }
  return peek_error(c >= 0 ? Code::ExpectedColon : Code::EofObject);
}

bool Reader::map_end() {
  const int c = peek();
  if (c == '}') {
    ++p_;
    return true;
  }
  if (c == ',') return peek_error(Code::TrailingComma);
  return peek_error(c >= 0 ? Code::TrailingCharacters : Code::EofObject);
}

bool Reader::expect_end() {
  if (peek() >= 0) return peek_error(Code::TrailingCharacters);
  return true;
}

// ---- typed values ----

bool Reader::invalid_type(std::string_view expected) {
  std::string found;
  const int c = p_ != end_ ? static_cast<unsigned char>(*p_) : 0;
  switch (c) {
    case 'n':
      ++p_;
      if (!ident("ull")) return false;
      found = "null";
      break;
    case 't':
      ++p_;
      if (!ident("rue")) return false;
      found = "boolean `true`";
      break;
    case 'f':
      ++p_;
      if (!ident("alse")) return false;
      found = "boolean `false`";
      break;
    case '-':
    case '0': case '1': case '2': case '3': case '4': case '5': case '6': case '7': case '8': case '9': {
      const char* start = p_;
      const bool negative = c == '-';
      if (negative) ++p_;
      Number n;
      if (!parse_number(negative, start, n)) return false;
      found = describe_number(n);
      break;
    }
    case '"': {
      ++p_;
      std::string_view s;
      if (!parse_str(s)) return false;
      found = "string " + debug_quote(s);
      break;
    }
    // A container is refused before it is entered.
    case '[': found = "sequence"; break;
    case '{': found = "map"; break;
    default: return peek_error(Code::ExpectedValue);
  }
  std::string message = "invalid type: ";
  message += found;
  message += ", expected ";
  message += expected;
  return data_error(std::move(message));
}

bool Reader::read_null_or(bool& was_null) {
  was_null = false;
  if (peek() != 'n') return true;
  ++p_;
  if (!ident("ull")) return false;
  was_null = true;
  return true;
}

bool Reader::read_string(std::string& out) {
  const int c = peek();
  if (c < 0) return eof_value();
  if (c != '"') return invalid_type("a string");
  ++p_;
  return parse_str_into(out);
}

bool Reader::read_u64(std::uint64_t& out) {
  const int c = peek();
  if (c < 0) return eof_value();
  const bool negative = c == '-';
  if (!negative && !is_digit(c)) return invalid_type("u64");
  const char* start = p_;
  if (negative) ++p_;
  Number n;
  if (!parse_number(negative, start, n)) return false;
  switch (n.kind) {
    case Number::Kind::UInt: out = n.u; return true;
    case Number::Kind::Int: return data_error("invalid value: " + describe_number(n) + ", expected u64");
    case Number::Kind::Float: break;
  }
  return data_error("invalid type: " + describe_number(n) + ", expected u64");
}

bool Reader::read_u32(std::uint32_t& out) {
  const int c = peek();
  if (c < 0) return eof_value();
  const bool negative = c == '-';
  if (!negative && !is_digit(c)) return invalid_type("u32");
  const char* start = p_;
  if (negative) ++p_;
  Number n;
  if (!parse_number(negative, start, n)) return false;
  switch (n.kind) {
    case Number::Kind::UInt:
      if (n.u > std::numeric_limits<std::uint32_t>::max()) break;
      out = static_cast<std::uint32_t>(n.u);
      return true;
    case Number::Kind::Int: break;
    case Number::Kind::Float: return data_error("invalid type: " + describe_number(n) + ", expected u32");
  }
  return data_error("invalid value: " + describe_number(n) + ", expected u32");
}

bool Reader::read_bool(bool& out) {
  const int c = peek();
  if (c < 0) return eof_value();
  if (c == 't') {
    ++p_;
    out = true;
    return ident("rue");
  }
  if (c == 'f') {
    ++p_;
    out = false;
    return ident("alse");
  }
  return invalid_type("a boolean");
}

bool Reader::read_number_value(Value& out, bool negative) {
  const char* start = p_;
  if (negative) ++p_;
  Number n;
  if (!parse_number(negative, start, n)) return false;
  switch (n.kind) {
    case Number::Kind::UInt: out.set_uint(n.u); break;
    case Number::Kind::Int: out.set_int(n.i); break;
    case Number::Kind::Float: out.set_float(n.f); break;
  }
  return true;
}

bool Reader::read_value(Value& out) {
  const int c = peek();
  switch (c) {
    case -1: return eof_value();
    case 'n':
      ++p_;
      out.set_null();
      return ident("ull");
    case 't':
      ++p_;
      out.set_bool(true);
      return ident("rue");
    case 'f':
      ++p_;
      out.set_bool(false);
      return ident("alse");
    case '-': return read_number_value(out, true);
    case '0': case '1': case '2': case '3': case '4': case '5': case '6': case '7': case '8': case '9':
      return read_number_value(out, false);
    case '"': {
      ++p_;
      std::string_view text;
      if (!parse_str(text)) return false;
      out.set_string(text);
      return true;
    }
    case '[': {
      if (!enter()) return false;
      Array& a = out.emplace_array();
      bool first = true;
      for (;;) {
        const Step s = seq_next(first);
        if (s == Step::Fail) return false;
        if (s == Step::End) break;
        if (tracks_path()) push_index(a.size());
        a.emplace_back();
        if (!read_value(a.back())) return false;
        if (tracks_path()) pop_path();
      }
      if (!seq_end()) return false;
      leave();
      return true;
    }
    case '{': {
      if (!enter()) return false;
      if (!read_object_body(out.emplace_object())) return false;
      if (!map_end()) return false;
      leave();
      return true;
    }
    default: return peek_error(Code::ExpectedValue);
  }
}

bool Reader::read_object_body(Object& out) {
  bool first = true;
  std::string_view key;
  for (;;) {
    const Step s = map_next_key(first, key);
    if (s == Step::Fail) return false;
    if (s == Step::End) return true;
    std::string owned(key);
    if (!map_colon()) return false;
    if (tracks_path()) push_key(owned);
    // The server writes keys in ascending order, so the end is almost always
    // the right place and the insertion costs no search.
    const std::size_t before = out.size();
    const auto it = out.try_emplace(out.end(), std::move(owned));
    if (out.size() == before) it->second.set_null();  // a repeated key: the later value wins
    if (!read_value(it->second)) return false;
    if (tracks_path()) pop_path();
  }
}

bool Reader::read_object(Object& out) {
  const int c = peek();
  if (c < 0) return eof_value();
  if (c != '{') return invalid_type("a map");
  if (!enter()) return false;
  out.clear();
  if (!read_object_body(out)) return false;
  if (!map_end()) return false;
  leave();
  return true;
}

// Reads over a value with a stack of open brackets instead of recursion, so
// a request's ignored value may nest as deep as the body allows. Reply bodies
// keep the nesting limit here too.
bool Reader::skip_value() {
  skip_stack_.clear();
  char enclosing = 0;  // the innermost open bracket, kept out of the stack while it is current
  for (;;) {
    const int c = peek();
    char frame = 0;
    switch (c) {
      case -1: return eof_value();
      case 'n': ++p_; if (!ident("ull")) return false; break;
      case 't': ++p_; if (!ident("rue")) return false; break;
      case 'f': ++p_; if (!ident("alse")) return false; break;
      case '-': ++p_; if (!skip_number()) return false; break;
      case '0': case '1': case '2': case '3': case '4': case '5': case '6': case '7': case '8': case '9':
        if (!skip_number()) return false;
        break;
      case '"': ++p_; if (!skip_str()) return false; break;
      case '[':
      case '{':
        if (enclosing) skip_stack_.push_back(enclosing);
        enclosing = 0;
        if (mode_ == Mode::Reply && depth_ + static_cast<long>(skip_stack_.size()) + 1 > k_max_depth)
          return peek_error(Code::RecursionLimit);
        ++p_;
        frame = static_cast<char>(c);
        break;
      default: return peek_error(Code::ExpectedValue);
    }

    bool accept_comma = true;
    if (frame) {
      accept_comma = false;
    } else if (enclosing) {
      frame = enclosing;
      enclosing = 0;
    } else if (!skip_stack_.empty()) {
      frame = skip_stack_.back();
      skip_stack_.pop_back();
    } else {
      return true;  // a lone scalar
    }

    // Close every container that ends here; stop before the next value.
    for (;;) {
      const int d = peek();
      if (d == ',' && accept_comma) {
        ++p_;
        break;
      }
      const bool closes = (d == ']' && frame == '[') || (d == '}' && frame == '{');
      if (!closes) {
        if (d < 0) return peek_error(frame == '[' ? Code::EofList : Code::EofObject);
        if (accept_comma)
          return peek_error(frame == '[' ? Code::ExpectedListCommaOrEnd : Code::ExpectedObjectCommaOrEnd);
        break;
      }
      ++p_;
      if (skip_stack_.empty()) return true;
      frame = skip_stack_.back();
      skip_stack_.pop_back();
      accept_comma = true;
    }

    if (frame == '{') {
      int d = peek();
      if (d != '"') return peek_error(d >= 0 ? Code::KeyMustBeString : Code::EofObject);
      ++p_;
      if (!skip_str()) return false;
      d = peek();
      if (d != ':') return peek_error(d >= 0 ? Code::ExpectedColon : Code::EofObject);
      ++p_;
    }
    if (enclosing) skip_stack_.push_back(enclosing);
    enclosing = frame;
  }
}

ReadResult<Value> parse(std::string_view text) {
  Reader r(text, Mode::Reply);
  ReadResult<Value> out{Value()};
  if (!r.read_value(out.value()) || !r.expect_end()) return r.take_error();
  return out;
}

}  // namespace kelvane::json
