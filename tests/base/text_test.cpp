#include "base/text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelvane {
namespace {

// A truncated but otherwise valid prefix collapses into one replacement, while each byte that can
// never begin a valid sequence gets its own, which is why the overlong, surrogate and out-of-range
// rows expect two, three and four replacements.
TEST(Utf8Lossy, ReplacesEachMaximalInvalidSubpart) {
  struct Row {
    const char* name;
    std::string in;
    std::string want;
  };
  // U+FFFD, the replacement character, encoded in UTF-8.
  const std::string r = "\xEF\xBF\xBD";
  const Row rows[] = {
      {"ascii", "ok", "ok"},
      {"em dash kept", "a\xE2\x80\x94z", "a\xE2\x80\x94z"},
      {"lone continuation", "a\x80z", "a" + r + "z"},
      {"truncated three-byte", "a\xE2\x80", "a" + r},
      {"overlong two-byte", "\xC0\xAF", r + r},
      {"surrogate", "\xED\xA0\x80", r + r + r},
      {"above U+10FFFF", "\xF4\x90\x80\x80", r + r + r + r},
      {"cp1252 byte", "caf\xE9!", "caf" + r + "!"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(utf8_lossy(row.in), row.want);
    // Checks validity as well as equality, so the output is valid UTF-8 independently of how each
    // expected value is written.
    EXPECT_TRUE(is_valid_utf8(utf8_lossy(row.in)));
  }
}

TEST(Trim, RemovesUnicodeWhiteSpaceAtBothEnds) {
  // Mixed ASCII white space goes from both ends while the inner space stays.
  EXPECT_EQ(trim("  \r\n ok \t\n"), "ok");
  EXPECT_EQ(trim("\xC2\xA0x y\xE3\x80\x80"), "x y");  // NBSP, ideographic space
  EXPECT_EQ(trim(" \n "), "");
  // Replacement happens before trimming: the replacement character is no white space, so it stays
  // at the end.
  EXPECT_EQ(decode_trimmed("\n caf\xE9 \n"), "caf\xEF\xBF\xBD");
}

TEST(Pad, CountsCharactersNotBytes) {
  EXPECT_EQ(pad_right("qwen", 6), "qwen  ");
  // The expected two added spaces show that the input counts as three characters, not as its byte
  // length.
  EXPECT_EQ(pad_right("\xC3\xA9t\xC3\xA9", 5), "\xC3\xA9t\xC3\xA9  ");
  // Text already wider than the width comes back unchanged, never cut.
  EXPECT_EQ(pad_right("toolong", 3), "toolong");
  EXPECT_EQ(pad_left("7", 3), "  7");
}

TEST(ConsoleText, ShowsControlAndBidiCharactersEscapedAndKeepsEverythingElse) {
  struct Case {
    const char* name;
    std::string in;
    // Both functions must give this same single-line form, with every break escaped.
    std::string one_line;  // console_text and escape_controls
    // Breaks are kept, and each following line is prefixed with "    | " so it cannot pass for a
    // line of its own.
    std::string lines;     // console_lines
  };
  const std::vector<Case> cases = {
      {"clean text is unchanged", "qwen3.5:9b \u2014 \u00e9t\u00e9 \U0001F600 ~", "qwen3.5:9b \u2014 \u00e9t\u00e9 \U0001F600 ~",
       "qwen3.5:9b \u2014 \u00e9t\u00e9 \U0001F600 ~"},
      {"a colour sequence", "red\x1b[31m!", "red\\u{1b}[31m!", "red\\u{1b}[31m!"},
      {"a forged list row", "nl:1b  0.1 GB\n  forged-line:70b              42.0 GB",
       "nl:1b  0.1 GB\\n  forged-line:70b              42.0 GB",
       "nl:1b  0.1 GB\n    |   forged-line:70b              42.0 GB"},
      {"a forged program line", "x\n[kelvane] dashboard on http://0.0.0.0:80",
       "x\\n[kelvane] dashboard on http://0.0.0.0:80", "x\n    | [kelvane] dashboard on http://0.0.0.0:80"},
      {"CR LF is one line break", "GPU\r\nRTX", "GPU\\r\\nRTX", "GPU\n    | RTX"},
      {"a lone CR never returns to the line's start", "50%\r100%", "50%\\r100%", "50%\\r100%"},
      {"CR CR LF: the first CR is lone", "a\r\r\nb", "a\\r\\r\\nb", "a\\r\n    | b"},
      {"every break, a trailing one too", "a\n\nb\n", "a\\n\\nb\\n", "a\n    | \n    | b\n    | "},
      {"tab", "a\tb", "a\\tb", "a\\tb"},
      {"NUL, BEL, unit separator", std::string("\0\x07\x1f", 3), "\\u{0}\\u{7}\\u{1f}", "\\u{0}\\u{7}\\u{1f}"},
      {"DEL", "x\x7f", "x\\u{7f}", "x\\u{7f}"},
      {"the C1 controls, NEL among them", "\xc2\x80\xc2\x85\xc2\x9b\xc2\x9f", "\\u{80}\\u{85}\\u{9b}\\u{9f}",
       "\\u{80}\\u{85}\\u{9b}\\u{9f}"},
      {"next to C1: no-break space and the em dash", "\xc2\xa0\xe2\x80\x94", "\xc2\xa0\xe2\x80\x94",
       "\xc2\xa0\xe2\x80\x94"},
      {"the embeddings and overrides", "\u202a\u202b\u202c\u202d\u202e", "\\u{202a}\\u{202b}\\u{202c}\\u{202d}\\u{202e}",
       "\\u{202a}\\u{202b}\\u{202c}\\u{202d}\\u{202e}"},
      {"the isolates", "a\u2066b\u2067c\u2068d\u2069", "a\\u{2066}b\\u{2067}c\\u{2068}d\\u{2069}",
       "a\\u{2066}b\\u{2067}c\\u{2068}d\\u{2069}"},
      {"a reversed file name", "invoice\u202efdp.exe", "invoice\\u{202e}fdp.exe", "invoice\\u{202e}fdp.exe"},
      {"next to the bidi ranges: narrow no-break space, word joiner, marks", "\u2029\u202f\u2060\u2065\u206a\u200f",
       "\u2029\u202f\u2060\u2065\u206a\u200f", "\u2029\u202f\u2060\u2065\u206a\u200f"},
      {"bytes that are no UTF-8 pass unchanged", "a\x9b\xff\xc2", "a\x9b\xff\xc2", "a\x9b\xff\xc2"},
      {"a backslash is no control", "C:\\x\\u{1b}", "C:\\x\\u{1b}", "C:\\x\\u{1b}"},
      {"empty", "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(console_text(c.in), c.one_line);
    EXPECT_EQ(escape_controls(c.in), c.one_line);
    // Only LF and CR LF break lines here; a lone CR stays escaped, as "50%\r100%" shows.
    EXPECT_EQ(console_lines(c.in), c.lines);
  }
}

TEST(ConsoleText, PaddingCountsTheCharactersShown) {
  // The escape is shown as six characters, so padding to 8 adds two spaces.
  EXPECT_EQ(pad_left(console_text("\x1b"), 8), "  \\u{1b}");
  // Six characters of escape plus one for the dash make seven, so one space reaches 8.
  EXPECT_EQ(pad_right(console_text("\xc2\x9b\xe2\x80\x94"), 8), "\\u{9b}\xe2\x80\x94 ");
}

TEST(StripTerminalSequences, LeavesWhatATerminalWouldShow) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"plain text, controls that are no sequences stay", "ok \u2014 \t\x07", "ok \u2014 \t\x07"},
      {"CSI: modes, clears, colours", "\x1b[?2026h\x1b[?25la\x1b[K\x1b[2Kb\x1b[1;31mc\x1b[0m\x1b[?25h\x1b[?2026l", "abc"},
      {"CSI with an intermediate byte", "a\x1b[2 qb", "ab"},
      {"a CSI broken off keeps what broke it", "a\x1b[12\u2014b", "a\u2014b"},
      {"OSC ended by BEL and by ESC \\", "\x1b]0;title\x07" "a\x1b]8;;http://x\x1b\\b", "ab"},
      {"an unended OSC stops at the line's end", "a\x1b]0;title\nb", "a\nb"},
      {"DCS, SOS, PM, APC", "\x1bPq#0\x1b\\a\x1bXs\x1b\\b\x1b^p\x1b\\c\x1b_a\x1b\\d", "abcd"},
      {"two-character and charset sequences", "\x1b" "7a\x1b" "8\x1b(Bb\x1b=\x1b>c", "abc"},
      {"a lone ESC, at the end too", "a\x1b\x01" "b\x1b", "a\x01" "b"},
      {"the one-character C1 forms", "a\xc2\x9b" "2Kb\xc2\x9d" "0;t\xc2\x9c" "c", "abc"},
      {"a carriage-return redraw keeps its last drawing", "\xe2\xa0\x8b x\r\xe2\xa0\x99 x\r\xe2\xa0\xb9 x\nnext",
       "\xe2\xa0\xb9 x\nnext"},
      {"a drawing of blanks does not hide the one before", "done\r    \r", "done"},
      {"a list redrawn after moving up", "a 1\x1b[K\nb 1\x1b[K\x1b[A\x1b[1Ga 2\x1b[K\nb 2\x1b[K\nend",
       "a 2\nb 2\nend"},
      {"moves up past the first line stop there", "x\x1b[9Fy", "y"},
      {"a move to another column is no redraw", "ab\x1b[5Gc", "abc"},
      {"a move down to a line's start", "a\x1b[2Eb", "a\n\nb"},
      {"CR LF ends a line like LF", "a\r\nb\r\n", "a\nb\n"},
      {"a line of blanks stays", "  \n", "  \n"},
      {"empty", "", ""},
  };
  // Within a line, a carriage return or a move to column 1 starts a redraw and the last drawing
  // that is not all blanks wins, while moving up rewinds to earlier lines, so "a 1 / b 1" redrawn
  // as "a 2 / b 2" leaves only the second pair.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(strip_terminal_sequences(c.in), c.want);
  }
}

}  // namespace
}  // namespace kelvane
