#include "base/text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelvane {
namespace {

TEST(Utf8Lossy, ReplacesEachMaximalInvalidSubpart) {
  struct Row {
    const char* name;
    std::string in;
    std::string want;
  };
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
    EXPECT_TRUE(is_valid_utf8(utf8_lossy(row.in)));
  }
}

TEST(Trim, RemovesUnicodeWhiteSpaceAtBothEnds) {
  EXPECT_EQ(trim("  \r\n ok \t\n"), "ok");
  EXPECT_EQ(trim("\xC2\xA0x y\xE3\x80\x80"), "x y");  // NBSP, ideographic space
  EXPECT_EQ(trim(" \n "), "");
  EXPECT_EQ(decode_trimmed("\n caf\xE9 \n"), "caf\xEF\xBF\xBD");
}

TEST(Pad, CountsCharactersNotBytes) {
  EXPECT_EQ(pad_right("qwen", 6), "qwen  ");
  EXPECT_EQ(pad_right("\xC3\xA9t\xC3\xA9", 5), "\xC3\xA9t\xC3\xA9  ");
  EXPECT_EQ(pad_right("toolong", 3), "toolong");
  EXPECT_EQ(pad_left("7", 3), "  7");
}

TEST(ConsoleText, ShowsControlCharactersEscapedAndKeepsEverythingElse) {
  struct Case {
    const char* name;
    std::string in;
    std::string console;  // console_text
    std::string all;      // escape_controls
  };
  const std::vector<Case> cases = {
      {"clean text is unchanged", "qwen3.5:9b \u2014 \u00e9t\u00e9 \U0001F600 ~", "qwen3.5:9b \u2014 \u00e9t\u00e9 \U0001F600 ~",
       "qwen3.5:9b \u2014 \u00e9t\u00e9 \U0001F600 ~"},
      {"a colour sequence", "red\x1b[31m!", "red\\u{1b}[31m!", "red\\u{1b}[31m!"},
      {"line feed stays on the console only", "a\nb", "a\nb", "a\\nb"},
      {"tab and carriage return", "a\tb\rc", "a\\tb\\rc", "a\\tb\\rc"},
      {"NUL, BEL, unit separator", std::string("\0\x07\x1f", 3), "\\u{0}\\u{7}\\u{1f}", "\\u{0}\\u{7}\\u{1f}"},
      {"DEL", "x\x7f", "x\\u{7f}", "x\\u{7f}"},
      {"the C1 controls, first and last", "\xc2\x80\xc2\x9b\xc2\x9f", "\\u{80}\\u{9b}\\u{9f}", "\\u{80}\\u{9b}\\u{9f}"},
      {"next to C1: no-break space and the em dash", "\xc2\xa0\xe2\x80\x94", "\xc2\xa0\xe2\x80\x94",
       "\xc2\xa0\xe2\x80\x94"},
      {"bytes that are no UTF-8 pass unchanged", "a\x9b\xff\xc2", "a\x9b\xff\xc2", "a\x9b\xff\xc2"},
      {"a backslash is no control", "C:\\x\\u{1b}", "C:\\x\\u{1b}", "C:\\x\\u{1b}"},
      {"empty", "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(console_text(c.in), c.console);
    EXPECT_EQ(escape_controls(c.in), c.all);
  }
}

TEST(ConsoleText, PaddingCountsTheCharactersShown) {
  EXPECT_EQ(pad_left(console_text("\x1b"), 8), "  \\u{1b}");
  EXPECT_EQ(pad_right(console_text("\xc2\x9b\xe2\x80\x94"), 8), "\\u{9b}\xe2\x80\x94 ");
}

}  // namespace
}  // namespace kelvane
