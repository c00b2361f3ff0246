// How an argument of the wide command line becomes UTF-8: text unchanged,
// a lone surrogate as bytes that are no valid UTF-8.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/text.hpp"
#include "platform/arguments_windows.hpp"

namespace kelvane::platform {
namespace {

TEST(ArgumentUtf8, KeepsTextAndTurnsALoneSurrogateIntoBytesThatAreNotUtf8) {
  struct Case {
    const char* name;
    std::wstring wide;
    std::string utf8;
    bool valid;
  };
  // A valid surrogate pair becomes one four-byte character. A surrogate without its partner is
  // written with the three-byte pattern of its own value, ED followed by two bytes, which strict
  // UTF-8 refuses. In the "two high surrogates" row only the first is alone; the second pairs with
  // the low one.
  const std::vector<Case> cases = {
      {"empty", L"", "", true},
      {"ASCII", L"qwen3.5:9b", "qwen3.5:9b", true},
      {"two- and three-byte characters", L"caf\u00e9\u2014x", "caf\xc3\xa9\xe2\x80\x94x", true},
      {"a pair of surrogates", std::wstring{L'a', wchar_t(0xD83D), wchar_t(0xDE00), L'b'}, "a\xf0\x9f\x98\x80" "b",
       true},
      {"U+FFFD as typed", L"\ufffd", "\xef\xbf\xbd", true},
      {"a high surrogate alone", std::wstring{L'a', wchar_t(0xD800), L'b'}, "a\xed\xa0\x80" "b", false},
      {"a low surrogate alone", std::wstring{wchar_t(0xDFFF)}, "\xed\xbf\xbf", false},
      {"a high surrogate at the end", std::wstring{L'm', wchar_t(0xDBFF)}, "m\xed\xaf\xbf", false},
      {"two high surrogates, then a low one", std::wstring{wchar_t(0xD800), wchar_t(0xD83D), wchar_t(0xDE00)},
       "\xed\xa0\x80\xf0\x9f\x98\x80", false},
      {"low before high", std::wstring{wchar_t(0xDC00), wchar_t(0xD800)}, "\xed\xb0\x80\xed\xa0\x80", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string utf8 = argument_utf8(c.wide);
    EXPECT_EQ(utf8, c.utf8);
    // is_valid_utf8 tells the outcomes apart. A typed U+FFFD stays valid, so a lone surrogate
    // remains distinguishable from it instead of being replaced.
    EXPECT_EQ(is_valid_utf8(utf8), c.valid);
  }
}

}  // namespace
}  // namespace kelvane::platform
