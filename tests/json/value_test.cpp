#include "json/value.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace kelvane::json {
namespace {

TEST(Value, IntegersTakeTheKindOfTheirSign) {
  EXPECT_EQ(Value(5).kind(), Kind::UInt);  // a non-negative signed value is not "negative"
  EXPECT_EQ(Value(std::int64_t{0}).kind(), Kind::UInt);
  EXPECT_EQ(Value(-1).kind(), Kind::Int);
  EXPECT_EQ(Value(std::numeric_limits<std::uint64_t>::max()).as_uint(), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(Value(std::numeric_limits<std::int64_t>::min()).as_int(), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(Value(2.0).kind(), Kind::Float);
  EXPECT_EQ(Value(true).kind(), Kind::Bool);
  EXPECT_EQ(Value("x").kind(), Kind::String);
  EXPECT_EQ(Value(nullptr).kind(), Kind::Null);
  EXPECT_EQ(Value().kind(), Kind::Null);
}

TEST(Value, EqualityComparesKindAndContent) {
  EXPECT_EQ(Value(5), Value(std::uint64_t{5}));
  EXPECT_NE(Value(1), Value(1.0));  // "1" and "1.0" are different facts to callers
  EXPECT_NE(Value("1"), Value(1));
  EXPECT_EQ(Value(Array{1, "a", nullptr}), Value(Array{1, "a", nullptr}));
  EXPECT_NE(Value(Array{1}), Value(Array{1, 1}));
  EXPECT_EQ(Value(Object{{"a", 1}}), Value(Object{{"a", 1}}));
  EXPECT_NE(Value(Object{{"a", 1}}), Value(Object{{"a", 2}}));
}

TEST(Value, ObjectKeysAscendByBytes) {
  Object o{{"b", 1}, {"\xC3\xA9", 2}, {"B", 3}, {"a", 4}};  // é is 0xC3 0xA9: after every ASCII key
  std::string order;
  for (const auto& [k, v] : o) order += k + ",";
  EXPECT_EQ(order, "B,a,b,\xC3\xA9,");
}

TEST(Value, CheckedAccessReturnsNullForOtherKinds) {
  const Value v(7);
  EXPECT_EQ(v.if_uint(), 7u);
  EXPECT_EQ(v.if_int(), std::nullopt);
  EXPECT_EQ(v.if_float(), std::nullopt);
  EXPECT_EQ(v.if_string(), std::nullopt);
  EXPECT_EQ(v.if_array(), nullptr);
  // The unchecked forms yield an empty answer instead of misreading bytes.
  EXPECT_EQ(v.as_string(), "");
  EXPECT_EQ(v.as_int(), 0);
  EXPECT_TRUE(v.as_array().empty());
}

TEST(Value, TextsOfEveryLengthSurviveCopyAndMove) {
  // 14 bytes fit inside the value, 15 go to the heap; both must behave alike.
  for (const std::string& text : {std::string(), std::string("a"), std::string(14, 'x'), std::string(15, 'y'),
                                 std::string("nul\0inside", 11), std::string(1000, 'z')}) {
    SCOPED_TRACE(text.size());
    Value v(text);
    EXPECT_EQ(v.as_string(), text);
    Value copy = v;
    Value moved = std::move(v);
    EXPECT_TRUE(v.is_null());  // NOLINT: a moved-from value is null
    EXPECT_EQ(copy.as_string(), text);
    EXPECT_EQ(moved.as_string(), text);
    copy = moved;
    const Value& same = copy;
    copy = same;  // self-assignment keeps the text
    EXPECT_EQ(copy.as_string(), text);
    copy.set_string(copy.as_string().substr(copy.as_string().size() / 2));  // from its own bytes
    EXPECT_EQ(copy.as_string(), text.substr(text.size() / 2));
  }
}

TEST(Value, ContainersCopyDeeply) {
  Value a(Object{{"list", Array{1, std::string(40, 'q'), Object{{"k", -2}}}}});
  Value b = a;
  EXPECT_EQ(a, b);
  b.if_object()->at("list").if_array()->push_back(3.5);
  EXPECT_NE(a, b);
  EXPECT_EQ(a.as_object().at("list").as_array().size(), 3u);
  a = b;  // replaces a container with another
  EXPECT_EQ(a, b);
  a.set_uint(1);
  EXPECT_EQ(a, Value(1));
}

}  // namespace
}  // namespace kelvane::json
