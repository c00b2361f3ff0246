/*
 * Tests write(): a table of single values against exact text, covering float forms, integer
 * limits, string escapes and key order; a compact request body; and a randomized check that every
 * finite double written reads back with the same bits.
 */
#include "json/writer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>

#include "json/reader.hpp"

namespace kelvane::json {
namespace {

TEST(Writer, NumberAndStringForms) {
  struct Row {
    const char* name;
    Value value;
    std::string want;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // Floats are positional for exponents from -5 to 15 and scientific outside that range. Integral
  // floats keep ".0", so they read back as floats. NaN and both infinities become null. Large
  // integers are written exactly, with no float rounding.
  const Row rows[] = {
      {"integral float keeps .0", 1.0, "1.0"},
      {"context size as float", 2048.0, "2048.0"},
      {"fraction", 0.5, "0.5"},
      {"smallest positional exponent", 0.00001, "0.00001"},
      {"below it goes scientific", 0.000001, "1e-6"},
      {"largest positional exponent", 1e15, "1000000000000000.0"},
      {"above it goes scientific", 1e16, "1e+16"},
      {"scientific with fraction digits", 1.5e-7, "1.5e-7"},
      {"large scientific", 1.7976931348623157e308, "1.7976931348623157e+308"},
      {"shortest round trip", 0.1 + 0.2, "0.30000000000000004"},
      {"zero", 0.0, "0.0"},
      {"negative zero", -0.0, "-0.0"},
      {"negative", -2.5, "-2.5"},
      {"gpu fraction of one", 1.0 / 1.0, "1.0"},
      {"NaN", std::nan(""), "null"},
      {"infinity", inf, "null"},
      {"negative infinity", -inf, "null"},
      {"u64 max exact", std::numeric_limits<std::uint64_t>::max(), "18446744073709551615"},
      {"above 2^53 exact", std::uint64_t{9007199254740993}, "9007199254740993"},
      {"i64 min", std::numeric_limits<std::int64_t>::min(), "-9223372036854775808"},
      {"quote and backslash", "a\"b\\c", R"("a\"b\\c")"},
      {"named control escapes", "\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {"other controls as lower-case hex", std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"slash and DEL unchanged", "/\x7f", "\"/\x7f\""},
      {"em dash unchanged", "ctx \xE2\x80\x94 ok", "\"ctx \xE2\x80\x94 ok\""},
      {"keys ascend at every level", Object{{"b", Object{{"d", 1}, {"c", 2}}}, {"a", Array{}}},
       R"({"a":[],"b":{"c":2,"d":1}})"},
      {"nulls and flags", Array{nullptr, true, false}, "[null,true,false]"},
  };
  // EXPECT rather than ASSERT, so every row is reported even after one fails.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(write(row.value), row.want);
  }
}

// No whitespace anywhere. Keys are sorted at every level, including objects inside arrays, and
// unsigned integers carry no ".0".
TEST(Writer, ChatBodyIsCompactWithSortedKeys) {
  const Value body = Object{
      {"model", "qwen3.5:9b"},
      {"stream", false},
      {"think", false},
      {"options", Object{{"num_predict", 48u}, {"num_ctx", 8192u}}},
      {"messages", Array{Object{{"role", "user"}, {"content", "Reply with the single word: ok"}}}},
  };
  EXPECT_EQ(write(body),
            R"({"messages":[{"content":"Reply with the single word: ok","role":"user"}],"model":"qwen3.5:9b",)"
            R"("options":{"num_ctx":8192,"num_predict":48},"stream":false,"think":false})");
}

// The fixed seed makes any failing bit pattern reproducible.
TEST(Writer, FloatsReadBackBitForBit) {
  // Shortest digits are only correct if they round-trip; check many values.
  std::mt19937_64 rng(20240611);
  for (int i = 0; i < 20000; ++i) {
    // Random 64-bit patterns, read as doubles, reach subnormals, extremes and negative zero that
    // chosen values might miss.
    std::uint64_t bits = rng();
    double d;
    std::memcpy(&d, &bits, sizeof d);
    // Non-finite values are skipped, because they are written as null and cannot read back as the
    // same double.
    if (!std::isfinite(d)) continue;
    const std::string text = write(d);
    const ReadResult<Value> back = parse(text);
    ASSERT_TRUE(back.ok()) << text;
    // The value must come back as a float; an integral float written without ".0" would read back
    // as an integer.
    ASSERT_TRUE(back.value().is_float()) << text;
    std::uint64_t back_bits;
    const double b = back.value().as_float();
    std::memcpy(&back_bits, &b, sizeof b);
    // Comparing bits rather than values also tells -0.0 apart from 0.0.
    ASSERT_EQ(back_bits, bits) << text;
  }
}

}  // namespace
}  // namespace kelvane::json
