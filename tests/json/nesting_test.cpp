// Nesting: typed values stop at 128 levels; a request's undeclared values are
// read over iteratively and may nest as deep as the body goes.

#include <gtest/gtest.h>

#include <string>

#include "json/record.hpp"

namespace kelvane::json {
namespace {

struct Holder {
  Value v;
};

}  // namespace

template <>
struct RecordTable<Holder> {
  static constexpr auto value = table<Holder>("struct Holder", field("v", &Holder::v));
};

namespace {

std::string nested(std::size_t depth, bool closed = true) {
  return std::string(depth, '[') + (closed ? std::string(depth, ']') : "");
}

TEST(Nesting, GenericValueAllowsExactly128Levels) {
  EXPECT_TRUE(parse(nested(128)).ok());
  const ReadResult<Value> r = parse(nested(129));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "recursion limit exceeded at line 1 column 129");
  EXPECT_EQ(r.error().error_class, ErrorClass::Syntax);
}

TEST(Nesting, HundredThousandLevelsFailCleanly) {
  const std::string deep = nested(100000);
  {
    SCOPED_TRACE("generic value");
    const ReadResult<Value> r = parse(deep);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), "recursion limit exceeded at line 1 column 129");
  }
  {
    SCOPED_TRACE("unclosed");
    EXPECT_EQ(parse(nested(100000, false)).error().text(), "recursion limit exceeded at line 1 column 129");
  }
  {
    // The record is level 1, so the 128th bracket of the skipped value is level 129.
    SCOPED_TRACE("reply mode, under an undeclared key");
    const ReadResult<Holder> r = read<Holder>(R"({"skip":)" + deep + "}", Mode::Reply);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), "recursion limit exceeded at line 1 column 136");
  }
  {
    SCOPED_TRACE("request mode, under an undeclared key");
    const ReadResult<Holder> r = read<Holder>(R"({"skip":)" + deep + R"(,"v":1})", Mode::Request);
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r.value().v, Value(1));
  }
  {
    // The path follows the value down to the bracket that was one too many.
    SCOPED_TRACE("request mode, a declared value is still limited");
    const ReadResult<Holder> r = read<Holder>(R"({"v":)" + deep + "}", Mode::Request);
    ASSERT_FALSE(r.ok());
    std::string path = "v";
    for (int i = 0; i < 127; ++i) path += "[0]";
    EXPECT_EQ(r.error().text(), path + ": recursion limit exceeded at line 1 column 133");
  }
  {
    SCOPED_TRACE("request mode, a deep skipped value must still be well-formed");
    const ReadResult<Holder> r = read<Holder>(R"({"skip":)" + nested(100000, false) + "}", Mode::Request);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), "skip: expected value at line 1 column 100009");
  }
}

TEST(Nesting, ReplyModeCountsTheRecordAndSkippedLevels) {
  // Record (1) + 127 skipped levels = 128: fine; one more is not.
  EXPECT_TRUE(read<Holder>(R"({"skip":)" + nested(127) + "}", Mode::Reply).ok());
  EXPECT_FALSE(read<Holder>(R"({"skip":)" + nested(128) + "}", Mode::Reply).ok());
  EXPECT_TRUE(read<Holder>(R"({"v":)" + nested(127) + "}", Mode::Reply).ok());
  EXPECT_FALSE(read<Holder>(R"({"v":)" + nested(128) + "}", Mode::Reply).ok());
}

}  // namespace
}  // namespace kelvane::json
