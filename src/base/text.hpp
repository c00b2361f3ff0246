#pragma once
// Small text helpers shared by every layer: lenient UTF-8 decoding of bytes
// that come from outside (child processes, HTTP bodies), trimming, and
// counting characters for padding.

#include <cstddef>
#include <string>
#include <string_view>

namespace kelvane {

// Returns `bytes` as valid UTF-8. Each maximal invalid subpart becomes one
// U+FFFD: that is the longest start of a well-formed sequence that breaks
// off, or else a single byte that can start none.
std::string utf8_lossy(std::string_view bytes);

// True when `s` is well-formed UTF-8.
bool is_valid_utf8(std::string_view s);

// Removes Unicode white space (White_Space property) at both ends of UTF-8 text.
std::string_view trim(std::string_view s);

// utf8_lossy followed by trim.
std::string decode_trimmed(std::string_view bytes);

// Number of Unicode scalar values (characters) in valid UTF-8 text.
std::size_t char_count(std::string_view s);

// True for the C0 controls, DEL and the C1 controls (U+0080 to U+009F).
bool is_control_char(char32_t cp);

// `text` with every control character in a visible form: line feed, carriage
// return and tab as \n, \r and \t, every other C0 control, DEL and the C1
// controls (U+0080 to U+009F) as \u{hex}. Other characters, and bytes that
// are no valid UTF-8, are kept as they are.
std::string escape_controls(std::string_view text);

// escape_controls, except that line feeds stay line feeds: the form in which
// text from outside the program (server replies, request bodies, child
// output, file paths) enters a console line.
std::string console_text(std::string_view text);

// Pads `s` with blanks on the right to `width` characters (never cuts).
std::string pad_right(std::string_view s, std::size_t width);
// Pads `s` with blanks on the left to `width` characters (never cuts).
std::string pad_left(std::string_view s, std::size_t width);

// Decodes the code point starting at s[i] of valid UTF-8 and advances i.
char32_t next_code_point(std::string_view s, std::size_t& i);
// Appends the UTF-8 form of `cp` to `out`.
void append_utf8(std::string& out, char32_t cp);
// True for code points with the Unicode White_Space property.
bool is_unicode_space(char32_t cp);

}  // namespace kelvane
