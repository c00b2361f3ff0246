#include "base/text.hpp"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace kelvane
