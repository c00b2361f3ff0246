#include "base/text.hpp"

#include <algorithm>
#include <optional>
#include <vector>

namespace kelvane {
namespace {

constexpr std::string_view k_replacement = "\xEF\xBF\xBD";

// Length of the valid UTF-8 sequence at s[i], or the length of the maximal
// invalid subpart (at least 1) negated.
long sequence_at(std::string_view s, std::size_t i) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  if (c < 0x80) return 1;
  std::size_t need;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return -1;
  }
  for (std::size_t k = 1; k <= need; ++k) {
    if (i + k >= s.size()) return -static_cast<long>(k);
    const unsigned char x = b(i + k);
    const unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (x < l || x > h) return -static_cast<long>(k);
  }
  return static_cast<long>(need + 1);
}

void append_hex(std::string& out, char32_t cp) {
  constexpr std::string_view digits = "0123456789abcdef";
  std::string hex;
  do {
    hex.insert(hex.begin(), digits[cp & 0xF]);
    cp >>= 4;
  } while (cp != 0);
  out += "\\u{";
  out += hex;
  out += '}';
}

// One character of `text` in its visible form, or as it is.
void append_visible(std::string& out, std::string_view raw, char32_t cp) {
  if (!is_control_char(cp) && !is_bidi_control(cp)) {
    out.append(raw);
  } else if (cp == '\n') {
    out += "\\n";
  } else if (cp == '\r') {
    out += "\\r";
  } else if (cp == '\t') {
    out += "\\t";
  } else {
    append_hex(out, cp);
  }
}

// escape_controls, or with `keep_lines` console_lines.
std::string escaped(std::string_view text, bool keep_lines) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const long n = sequence_at(text, i);
    if (n < 0) {
      // Not UTF-8: passed on untouched, as the console got it before.
      out.append(text.substr(i, static_cast<std::size_t>(-n)));
      i += static_cast<std::size_t>(-n);
      continue;
    }
    const std::size_t start = i;
    const char32_t cp = next_code_point(text, i);
    if (keep_lines && cp == '\r' && i < text.size() && text[i] == '\n') continue;  // CR LF: one break
    if (keep_lines && cp == '\n') {
      out += '\n';
      out += k_continuation;
      continue;
    }
    append_visible(out, text.substr(start, i - start), cp);
  }
  return out;
}

bool in_range(char c, char lo, char hi) { return c >= lo && c <= hi; }

// The lines that output which redraws itself in place leaves behind: each
// line keeps what was last drawn on it from its start.
class Screen {
 public:
  // Text at the cursor. Text that follows a return to the line's start
  // begins a new drawing of that line.
  void write(std::string_view text) {
    if (at_start_) {
      before_ = rows_[row_];
      rows_[row_].clear();
      at_start_ = false;
    }
    rows_[row_] += text;
  }
  void to_line_start() {
    finish_drawing();
    at_start_ = true;
  }
  void line_feed() {
    finish_drawing();
    if (++row_ == rows_.size()) rows_.emplace_back();
    at_start_ = true;
  }
  void up(std::size_t n) {
    finish_drawing();
    row_ -= std::min(n, row_);
  }
  std::string take() {
    finish_drawing();
    std::string out;
    for (std::size_t i = 0; i < rows_.size(); ++i) {
      if (i > 0) out += '\n';
      out += rows_[i];
    }
    return out;
  }

 private:
  // A drawing of blanks (one that clears the line) does not hide the text
  // drawn before it, which is what the reader needs.
  void finish_drawing() {
    if (before_ && !trim(*before_).empty() && trim(rows_[row_]).empty()) rows_[row_] = std::move(*before_);
    before_.reset();
  }

  std::vector<std::string> rows_{std::string()};
  std::size_t row_ = 0;
  bool at_start_ = true;
  std::optional<std::string> before_;
};

// A CSI sequence after its introducer: parameters, intermediates and final
// byte are skipped; the cursor moves that redraw lines are carried out. A
// sequence broken off by anything else ends where it breaks.
void run_csi(std::string_view s, std::size_t& i, Screen& screen) {
  const std::size_t params = i;
  while (i < s.size() && in_range(s[i], 0x30, 0x3F)) ++i;
  const std::string_view p = s.substr(params, i - params);
  while (i < s.size() && in_range(s[i], 0x20, 0x2F)) ++i;
  if (i >= s.size() || !in_range(s[i], 0x40, 0x7E)) return;
  const char final_byte = s[i++];
  std::size_t n = 0;
  for (char c : p) {
    if (!in_range(c, '0', '9')) return;  // several or private parameters: no move of ours
    n = std::min<std::size_t>(n * 10 + static_cast<std::size_t>(c - '0'), 1u << 20);
  }
  const std::size_t count = std::max<std::size_t>(n, 1);
  switch (final_byte) {
    case 'A':  // up
      screen.up(count);
      break;
    case 'F':  // up, to the line's start
      screen.up(count);
      screen.to_line_start();
      break;
    case 'E':  // down, to the line's start
      for (std::size_t k = 0; k < count; ++k) screen.line_feed();
      break;
    case 'G':  // to a column: only the first one is a redraw
      if (count == 1) screen.to_line_start();
      break;
    default:
      break;
  }
}

// Skips the body of an OSC or other string command up to and including its
// terminator (BEL, ESC \ or U+009C). It also ends before a line break or
// another ESC, so a command that is never terminated cannot swallow the
// lines after it.
void skip_string_command(std::string_view s, std::size_t& i) {
  while (i < s.size()) {
    const char c = s[i];
    if (c == '\a') {
      ++i;
      return;
    }
    if (c == '\n' || c == '\r') return;
    if (c == '\x1b') {
      if (i + 1 < s.size() && s[i + 1] == '\\') i += 2;
      return;
    }
    if (s.substr(i, 2) == "\xC2\x9C") {
      i += 2;
      return;
    }
    ++i;
  }
}

// The bytes after ESC that open an OSC, DCS, SOS, PM or APC string.
bool starts_string_command(char c) { return c == ']' || c == 'P' || c == 'X' || c == '^' || c == '_'; }

// An ESC sequence after the ESC.
void run_escape(std::string_view s, std::size_t& i, Screen& screen) {
  if (i >= s.size()) return;
  const char next = s[i];
  if (next == '[') {
    ++i;
    run_csi(s, i, screen);
  } else if (starts_string_command(next)) {
    ++i;
    skip_string_command(s, i);
  } else if (in_range(next, 0x20, 0x2F)) {
    while (i < s.size() && in_range(s[i], 0x20, 0x2F)) ++i;
    if (i < s.size() && in_range(s[i], 0x30, 0x7E)) ++i;
  } else if (in_range(next, 0x30, 0x7E)) {
    ++i;
    if (next == 'M') screen.up(1);  // reverse line feed
    if (next == 'E') screen.line_feed();
  }
  // Anything else: the ESC alone is dropped.
}

}  // namespace

bool is_control_char(char32_t cp) { return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F); }

bool is_bidi_control(char32_t cp) { return (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069); }

std::string escape_controls(std::string_view text) { return escaped(text, false); }

std::string console_text(std::string_view text) { return escape_controls(text); }

std::string console_lines(std::string_view text) { return escaped(text, true); }

std::string strip_terminal_sequences(std::string_view text) {
  Screen screen;
  std::size_t i = 0;
  while (i < text.size()) {
    const long n = sequence_at(text, i);
    if (n < 0) {
      screen.write(text.substr(i, static_cast<std::size_t>(-n)));
      i += static_cast<std::size_t>(-n);
      continue;
    }
    const std::size_t start = i;
    const char32_t cp = next_code_point(text, i);
    switch (cp) {
      case 0x1B:
        run_escape(text, i, screen);
        break;
      case 0x9B:
        run_csi(text, i, screen);
        break;
      case 0x90: case 0x98: case 0x9D: case 0x9E: case 0x9F:
        skip_string_command(text, i);
        break;
      case '\n':
        screen.line_feed();
        break;
      case '\r':
        screen.to_line_start();
        break;
      default:
        screen.write(text.substr(start, i - start));
        break;
    }
  }
  return screen.take();
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const long n = sequence_at(bytes, i);
    if (n > 0) {
      out.append(bytes.substr(i, static_cast<std::size_t>(n)));
      i += static_cast<std::size_t>(n);
    } else {
      out.append(k_replacement);
      i += static_cast<std::size_t>(-n);
    }
  }
  return out;
}

std::string escape_controls_and_bytes(std::string_view text) {
  std::string out;
  std::size_t run = 0;  // start of the valid text not yet written
  std::size_t i = 0;
  while (i < text.size()) {
    const long n = sequence_at(text, i);
    if (n > 0) {
      i += static_cast<std::size_t>(n);
      continue;
    }
    out += escape_controls(text.substr(run, i - run));
    for (const std::size_t end = i + static_cast<std::size_t>(-n); i < end; ++i) {
      constexpr std::string_view digits = "0123456789ABCDEF";
      const auto byte = static_cast<unsigned char>(text[i]);
      out += "\\x";
      out += digits[byte >> 4];
      out += digits[byte & 0xF];
    }
    run = i;
  }
  out += escape_controls(text.substr(run));
  return out;
}

bool is_valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const long n = sequence_at(s, i);
    if (n < 0) return false;
    i += static_cast<std::size_t>(n);
  }
  return true;
}

char32_t next_code_point(std::string_view s, std::size_t& i) {
  const auto b = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[k])); };
  const char32_t c = b(i);
  if (c < 0x80) {
    i += 1;
    return c;
  }
  if (c < 0xE0) {
    char32_t cp = ((c & 0x1F) << 6) | (b(i + 1) & 0x3F);
    i += 2;
    return cp;
  }
  if (c < 0xF0) {
    char32_t cp = ((c & 0x0F) << 12) | ((b(i + 1) & 0x3F) << 6) | (b(i + 2) & 0x3F);
    i += 3;
    return cp;
  }
  char32_t cp = ((c & 0x07) << 18) | ((b(i + 1) & 0x3F) << 12) | ((b(i + 2) & 0x3F) << 6) | (b(i + 3) & 0x3F);
  i += 4;
  return cp;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

bool is_unicode_space(char32_t cp) {
  switch (cp) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

std::string_view trim(std::string_view s) {
  // Leading: walk forward over white space.
  std::size_t start = 0;
  while (start < s.size()) {
    std::size_t j = start;
    if (!is_unicode_space(next_code_point(s, j))) break;
    start = j;
  }
  // Trailing: find the end of the last non-space character.
  std::size_t end = start, i = start;
  while (i < s.size()) {
    const char32_t cp = next_code_point(s, i);
    if (!is_unicode_space(cp)) end = i;
  }
  return s.substr(start, end - start);
}

std::string decode_trimmed(std::string_view bytes) {
  const std::string text = utf8_lossy(bytes);
  return std::string(trim(text));
}

std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) {
    if ((c & 0xC0) != 0x80) ++n;
  }
  return n;
}

std::string pad_right(std::string_view s, std::size_t width) {
  std::string out(s);
  const std::size_t n = char_count(s);
  if (n < width) out.append(width - n, ' ');
  return out;
}

std::string pad_left(std::string_view s, std::size_t width) {
  const std::size_t n = char_count(s);
  std::string out;
  if (n < width) out.append(width - n, ' ');
  out.append(s);
  return out;
}

}  // namespace kelvane
