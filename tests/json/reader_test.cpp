/*
 * Table-driven tests for parse(). Accepted documents are checked through write(), so each row pins
 * both the value read and its normalized form. Rejected documents are pinned to the exact message,
 * line and column; a bare parse always yields the Syntax class and an empty field path.
 */
#include "json/reader.hpp"

#include <gtest/gtest.h>

#include "json/writer.hpp"

namespace kelvane::json {
namespace {

// Documents that parse: what they read as, shown in the writer's form.
TEST(Parse, AcceptsConformingDocuments) {
  // name labels the row in SCOPED_TRACE output. written is the writer's text for the parsed value,
  // which often differs from the input.
  struct Row {
    const char* name;
    std::string text;
    std::string written;
  };
  // Rows of note: an exponent or "-0" makes a float, so 1e2 is written as 100.0. An integer past
  // the u64 or i64 limit falls back to a float. An escaped "\/" is written as a plain slash. The
  // later of two equal keys replaces the earlier one.
  const Row rows[] = {
      {"empty array", "[]", "[]"},
      {"empty object", "{}", "{}"},
      {"white space around", " \t\r\n[1] \n", "[1]"},
      {"simple escapes", R"("\"\\\/\b\f\n\r\t")", R"("\"\\/\b\f\n\r\t")"},
      {"escaped NUL", R"("\u0000")", R"("\u0000")"},
      {"BMP escapes", R"("\u00e9\u2014\u00C9")", "\"\xC3\xA9\xE2\x80\x94\xC3\x89\""},
      {"surrogate pair", R"("\ud83d\ude00")", "\"\xF0\x9F\x98\x80\""},
      {"raw non-ASCII and DEL", "\"\xE2\x80\x94\x7f\"", "\"\xE2\x80\x94\x7f\""},
      // Reply text is made valid UTF-8 before it is read; the reader leaves its bytes alone.
      {"raw bytes that are not UTF-8", "\"\xFF\xC0\"", "\"\xFF\xC0\""},
      {"number kinds", "[0,-1,1.5,1e2,1E+2,-0,0.5e-3]", "[0,-1,1.5,100.0,100.0,-0.0,0.0005]"},
      {"u64 max stays an integer", "18446744073709551615", "18446744073709551615"},
      {"above u64 max is a float", "18446744073709551616", "1.8446744073709552e+19"},
      {"i64 min stays an integer", "-9223372036854775808", "-9223372036854775808"},
      {"below i64 min is a float", "-9223372036854775809", "-9.223372036854776e+18"},
      {"many digits", "123456789012345678901234567890", "1.2345678901234568e+29"},
      {"underflow reads as zero", "[1e-400,-1e-400]", "[0.0,-0.0]"},
      {"later duplicate key wins", R"({"a":1,"a":[2]})", R"({"a":[2]})"},
      {"keys come out sorted", R"({"b":1,"a":{"d":null,"c":true}})", R"({"a":{"c":true,"d":null},"b":1})"},
  };
  // ASSERT_TRUE inside the loop ends the whole test at the first failing row, so later rows go
  // unchecked in that run.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const ReadResult<Value> r = parse(row.text);
    ASSERT_TRUE(r.ok()) << r.error().text();
    // Comparing written text checks the value's kind as well, since the writer gives floats a
    // fraction or exponent and integers none.
    EXPECT_EQ(write(r.value()), row.written);
  }
}

// Documents that do not parse: the exact message and where reading stopped.
TEST(Parse, RejectsWithExactMessageAndPosition) {
  // error is the whole text(): the message followed by "at line L column C".
  struct Row {
    const char* name;
    std::string text;
    std::string error;
  };
  const Row rows[] = {
      {"empty", "", "EOF while parsing a value at line 1 column 0"},
      {"blanks only", "   ", "EOF while parsing a value at line 1 column 3"},
      {"HTML page", "<html>", "expected value at line 1 column 1"},
      {"trailing comma in list", "[1,]", "trailing comma at line 1 column 4"},
      {"trailing comma in object", R"({"a":1,})", "trailing comma at line 1 column 8"},
      {"missing comma in list", "[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"missing comma in object", R"({"a":1 "b":2})", "expected `,` or `}` at line 1 column 8"},
      {"missing colon", R"({"a" 1})", "expected `:` at line 1 column 6"},
      {"number key", "{1:2}", "key must be a string at line 1 column 2"},
      {"leading zero", "01", "invalid number at line 1 column 2"},
      {"point at the end", "1.", "EOF while parsing a value at line 1 column 2"},
      {"point without digits", "1.x", "invalid number at line 1 column 3"},
      {"lone minus", "-", "EOF while parsing a value at line 1 column 1"},
      {"minus and letter", "-x", "invalid number at line 1 column 2"},
      {"exponent at the end", "1e", "EOF while parsing a value at line 1 column 2"},
      {"exponent without digits", "1e+x", "invalid number at line 1 column 4"},
      {"too large", "1e400", "number out of range at line 1 column 5"},
      {"cut literal", "tru", "EOF while parsing a value at line 1 column 3"},
      {"wrong literal", "trux", "expected ident at line 1 column 4"},
      {"unknown escape", R"("\x")", "invalid escape at line 1 column 3"},
      {"short hex escape", R"("\u12")", "EOF while parsing a string at line 1 column 6"},
      {"bad hex digits", R"("\u12zz")", "invalid escape at line 1 column 7"},
      {"leading surrogate alone", R"("\ud800")", "unexpected end of hex escape at line 1 column 8"},
      {"leading surrogate and a letter", R"("\ud800\u0041")", "lone leading surrogate in hex escape at line 1 column 13"},
      {"trailing surrogate first", R"("\udc00")", "lone leading surrogate in hex escape at line 1 column 7"},
      {"raw control character", "\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"unterminated string", R"("abc)", "EOF while parsing a string at line 1 column 4"},
      {"unterminated list", "[", "EOF while parsing a list at line 1 column 1"},
      {"unterminated object", "{", "EOF while parsing an object at line 1 column 1"},
      {"object cut after key", R"({"a")", "EOF while parsing an object at line 1 column 4"},
      {"object cut after colon", R"({"a":)", "EOF while parsing a value at line 1 column 5"},
      {"second value", "[1] x", "trailing characters at line 1 column 5"},
      {"line and column count from the last line break", "[\n  1,\n  x]", "expected value at line 3 column 3"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const ReadResult<Value> r = parse(row.text);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), row.error);
    // Every failure here is malformed text, so the class is always Syntax, never Data.
    EXPECT_EQ(r.error().error_class, ErrorClass::Syntax);
    // A document with no record has no field to name, so the path stays empty.
    EXPECT_EQ(r.error().path, "");
  }
}

}  // namespace
}  // namespace kelvane::json
