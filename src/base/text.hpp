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

// True for the bidirectional formatting characters that reorder the text
// after them: the embeddings and overrides U+202A to U+202E and the isolates
// U+2066 to U+2069.
bool is_bidi_control(char32_t cp);

// `text` as one line with every control character and every bidirectional
// formatting character in a visible form: line feed, carriage return and tab
// as \n, \r and \t, every other one as \u{hex}. Other characters, and bytes
// that are no valid UTF-8, are kept as they are.
std::string escape_controls(std::string_view text);

// escape_controls for text that may hold bytes that are no valid UTF-8: the
// valid text as escape_controls shows it, and each byte of an invalid
// subpart as \xHH (upper-case hex), so that a message shows which bytes are
// wrong.
std::string escape_controls_and_bytes(std::string_view text);

// The form in which a one-line field from outside the program (a name, a tag,
// a type, a hardware fact, a path) enters a console line: escape_controls, so
// nothing from outside can start a line of its own.
std::string console_text(std::string_view text);

// What starts each line after the first when console_lines shows a text of
// several lines.
inline constexpr std::string_view k_continuation = "    | ";

// The form in which a text from outside that may span lines (a child's error
// output or a server's error body inside one of our messages) enters the
// console: as escape_controls, except that each line break (a line feed, or a
// carriage return and line feed together) is kept and the line after it starts
// with k_continuation, so that none of its lines reads as one of our own. A
// lone carriage return shows as \r.
std::string console_lines(std::string_view text);

// What is left of valid UTF-8 output written for a terminal once its control
// sequences are taken out: CSI, OSC and the other string commands, and the
// other ESC sequences (also in their one-character C1 forms) are dropped, and
// lines that the output redraws in place (after a lone carriage return, a move
// to the first column, or a move up to an earlier line) keep what was drawn on
// them last, unless that was only blanks. Lines end in a line feed; other
// control characters stay.
std::string strip_terminal_sequences(std::string_view text);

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
