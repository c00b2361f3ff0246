// Request-mode records: the three dashboard bodies are just field tables.
// These copies pin how required, optional and defaulted fields, field paths
// and the two error classes behave.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/record.hpp"

namespace kelvane::json {
namespace {

// Field types cover a required string, an optional list of u32 and a u32 whose initializer, 32,
// survives when the key is absent.
struct ProfileReq {
  std::string model;
  std::optional<std::vector<std::uint32_t>> ctx;
  std::uint32_t gen_tokens = 32;
};

// The table gives four positions, used in array form as model, num_ctx, kv_types and gen_tokens.
struct DeepReq {
  std::string model;
  std::uint32_t num_ctx = 0;
  std::optional<std::vector<std::string>> kv_types;
  std::uint32_t gen_tokens = 32;
};

// The only record here whose optional field is a single string rather than a list.
struct ApplyReq {
  std::string model;
  std::uint32_t num_ctx = 0;
  std::optional<std::string> kv_type;
};

}  // namespace

// Table order decides the array-form positions and the order in which missing fields are reported:
// model is named before num_ctx. The quoted name appears in "expected struct ProfileReq" messages.
template <>
struct RecordTable<ProfileReq> {
  // gen_tokens has no Presence, so, as the rows show, an absent key keeps the default of 32 while
  // an explicit null is rejected. In array form it may be left off the end.
  static constexpr auto value = table<ProfileReq>("struct ProfileReq",  //
                                                  field("model", &ProfileReq::model, Presence::Required),
                                                  field("ctx", &ProfileReq::ctx, Presence::Optional),
                                                  field("gen_tokens", &ProfileReq::gen_tokens));
};

template <>
struct RecordTable<DeepReq> {
  // In array form, kv_types must appear, even as null, before gen_tokens may be left off: ["m",1]
  // fails, ["m",1,null] reads.
  static constexpr auto value = table<DeepReq>("struct DeepReq",  //
                                               field("model", &DeepReq::model, Presence::Required),
                                               field("num_ctx", &DeepReq::num_ctx, Presence::Required),
                                               field("kv_types", &DeepReq::kv_types, Presence::Optional),
                                               field("gen_tokens", &DeepReq::gen_tokens));
};

template <>
struct RecordTable<ApplyReq> {
  // With no defaulted field, the array form needs all three elements.
  static constexpr auto value = table<ApplyReq>("struct ApplyReq",  //
                                                field("model", &ApplyReq::model, Presence::Required),
                                                field("num_ctx", &ApplyReq::num_ctx, Presence::Required),
                                                field("kv_type", &ApplyReq::kv_type, Presence::Optional));
};

namespace {

// Keeps an absent list ("none") distinct from a present empty one ("[]"), so rows can tell null
// from []. String elements are written unquoted.
template <class T>
std::string list_text(const std::optional<std::vector<T>>& v) {
  if (!v) return "none";
  std::string out = "[";
  for (const T& e : *v) {
    // out holds only "[" before the first element, so a size above 1 means a comma is due.
    if (out.size() > 1) out += ",";
    if constexpr (std::is_same_v<T, std::string>) {
      out += e;
    } else {
      out += std::to_string(e);
    }
  }
  return out + "]";
}

// Each text_of prints every field in one fixed form, so a row compares a whole record with a
// single string.
std::string text_of(const ProfileReq& r) {
  return "model=" + r.model + " ctx=" + list_text(r.ctx) + " gen_tokens=" + std::to_string(r.gen_tokens);
}
std::string text_of(const DeepReq& r) {
  return "model=" + r.model + " num_ctx=" + std::to_string(r.num_ctx) + " kv_types=" + list_text(r.kv_types) +
         " gen_tokens=" + std::to_string(r.gen_tokens);
}
std::string text_of(const ApplyReq& r) {
  return "model=" + r.model + " num_ctx=" + std::to_string(r.num_ctx) + " kv_type=" + r.kv_type.value_or("none");
}

// The record as text, or the error as "syntax: " / "data: " and its printed form.
template <class T>
std::string read_text(std::string_view body) {
  // Always reads in request mode.
  const ReadResult<T> r = read<T>(body, Mode::Request);
  if (r.ok()) return text_of(r.value());
  // The prefix folds the error class into the expected string, so one column checks both class and
  // message.
  return (r.error().error_class == ErrorClass::Data ? "data: " : "syntax: ") + r.error().text();
}

// Rows of all three record types share one table; this picks the type to read into.
enum class Rec { Profile, Deep, Apply };

// Columns mark where reading stopped: in "model only", the 13 characters up to the closing brace;
// in "duplicate field", the end of the second "model" key at 20. Keys match case-sensitively, so
// "Model" is undeclared.
TEST(RequestRecords, ReadOrRejectEachBody) {
  struct Row {
    const char* name;
    Rec rec;
    std::string body;
    std::string want;
  };
  // Syntax faults inside a field carry its path, as "ctx: trailing comma" shows. Undeclared keys
  // may repeat and nest, but they must still be well-formed. A fifth array element is reported as
  // trailing characters at its comma, column 16, while text after a closed object is not examined.
  const Row rows[] = {
      // Whole-record failures carry no path.
      {"empty object", Rec::Deep, "{}", "data: missing field `model` at line 1 column 2"},
      {"empty body", Rec::Deep, "", "syntax: EOF while parsing a value at line 1 column 0"},
      {"model only", Rec::Deep, R"({"model":"m"})", "data: missing field `num_ctx` at line 1 column 13"},
      {"model reported before num_ctx", Rec::Deep, R"({"gen_tokens":1})",
       "data: missing field `model` at line 1 column 16"},
      {"key in other letter case is undeclared", Rec::Deep, R"({"Model":"m","num_ctx":1})",
       "data: missing field `model` at line 1 column 25"},
      {"duplicate field, even with an equal value", Rec::Deep, R"({"model":"m","model":"m","num_ctx":1})",
       "data: duplicate field `model` at line 1 column 20"},
      {"not an object or array", Rec::Deep, R"("m")",
       "data: invalid type: string \"m\", expected struct DeepReq at line 1 column 3"},
      {"fault between two fields", Rec::Deep, R"({"model":"m" "num_ctx":1})",
       "syntax: expected `,` or `}` at line 1 column 14"},
      {"missing colon", Rec::Deep, R"({"model" "m"})", "syntax: expected `:` at line 1 column 10"},

      // Values: the path names the field being read.
      {"minimal", Rec::Deep, R"({"model":"m","num_ctx":8192})", "model=m num_ctx=8192 kv_types=none gen_tokens=32"},
      {"empty model and zero size are valid", Rec::Deep, R"({"model":"","num_ctx":0})",
       "model= num_ctx=0 kv_types=none gen_tokens=32"},
      {"largest u32", Rec::Apply, R"({"model":"m","num_ctx":4294967295})", "model=m num_ctx=4294967295 kv_type=none"},
      {"size as a string", Rec::Deep, R"({"num_ctx":"8192","model":"m"})",
       "data: num_ctx: invalid type: string \"8192\", expected u32 at line 1 column 17"},
      {"size with a fraction", Rec::Deep, R"({"model":"m","num_ctx":8192.5})",
       "data: num_ctx: invalid type: floating point `8192.5`, expected u32 at line 1 column 29"},
      {"negative size", Rec::Deep, R"({"model":"m","num_ctx":-1})",
       "data: num_ctx: invalid value: integer `-1`, expected u32 at line 1 column 25"},
      {"size above u32", Rec::Deep, R"({"model":"m","num_ctx":4294967296})",
       "data: num_ctx: invalid value: integer `4294967296`, expected u32 at line 1 column 33"},
      {"gen_tokens null", Rec::Deep, R"({"model":"m","num_ctx":1,"gen_tokens":null})",
       "data: gen_tokens: invalid type: null, expected u32 at line 1 column 42"},
      {"kv_types null is none", Rec::Deep, R"({"model":"m","num_ctx":1,"kv_types":null})",
       "model=m num_ctx=1 kv_types=none gen_tokens=32"},
      {"kv_types empty is kept", Rec::Deep, R"({"model":"m","num_ctx":1,"kv_types":[]})",
       "model=m num_ctx=1 kv_types=[] gen_tokens=32"},
      {"list element of the wrong kind", Rec::Deep, R"({"model":"m","num_ctx":1,"kv_types":["f16",5]})",
       "data: kv_types[1]: invalid type: integer `5`, expected a string at line 1 column 44"},
      {"list given as a string", Rec::Deep, R"({"model":"m","num_ctx":1,"kv_types":"f16"})",
       "data: kv_types: invalid type: string \"f16\", expected a sequence at line 1 column 41"},
      {"ctx element of the wrong kind", Rec::Profile, R"({"model":"m","ctx":[2048,"x"]})",
       "data: ctx[1]: invalid type: string \"x\", expected u32 at line 1 column 28"},
      {"fault inside a list belongs to the list", Rec::Profile, R"({"model":"m","ctx":[1,]})",
       "syntax: ctx: trailing comma at line 1 column 23"},
      {"ctx null is none", Rec::Profile, R"({"model":"m","ctx":null})", "model=m ctx=none gen_tokens=32"},
      {"kv_type null is none", Rec::Apply, R"({"model":"m","num_ctx":1,"kv_type":null})",
       "model=m num_ctx=1 kv_type=none"},
      {"position on a later line", Rec::Deep, "{\n  \"model\": \"m\",\n  \"num_ctx\": true\n}",
       "data: num_ctx: invalid type: boolean `true`, expected u32 at line 3 column 17"},

      // Undeclared keys are read over, but must be well-formed.
      {"undeclared keys, repeated", Rec::Deep, R"({"x":{"y":[1,{"z":null}]},"model":"m","num_ctx":2,"x":3})",
       "model=m num_ctx=2 kv_types=none gen_tokens=32"},
      {"fault inside an undeclared value", Rec::Deep, R"({"model":"m","extra":[1,}})",
       "syntax: extra: expected value at line 1 column 25"},
      {"text after the record is not examined", Rec::Deep, R"({"model":"m","num_ctx":1} {"garbage)",
       "model=m num_ctx=1 kv_types=none gen_tokens=32"},

      // Array form: positions in square brackets.
      {"array missing an optional element", Rec::Deep, R"(["m",1])",
       "data: invalid length 2, expected struct DeepReq with 4 elements at line 1 column 7"},
      {"array with optional as null", Rec::Deep, R"(["m",1,null])", "model=m num_ctx=1 kv_types=none gen_tokens=32"},
      {"array, nested element", Rec::Deep, R"(["m",1,["f16",5]])",
       "data: [2][1]: invalid type: integer `5`, expected a string at line 1 column 15"},
      {"array, element of the wrong kind", Rec::Deep, R"(["m",null])",
       "data: [1]: invalid type: null, expected u32 at line 1 column 9"},
      {"array with a fifth element", Rec::Deep, R"(["m",1,null,32,5])",
       "syntax: trailing characters at line 1 column 16"},
      {"apply array too short", Rec::Apply, R"(["m",8192])",
       "data: invalid length 2, expected struct ApplyReq with 3 elements at line 1 column 10"},
      {"apply array with null type", Rec::Apply, R"(["m",8192,null])", "model=m num_ctx=8192 kv_type=none"},
      {"profile array of model and null", Rec::Profile, R"(["m",null])", "model=m ctx=none gen_tokens=32"},
      {"profile array of model only", Rec::Profile, R"(["m"])",
       "data: invalid length 1, expected struct ProfileReq with 3 elements at line 1 column 5"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The switch only chooses the template argument; every branch compares the same way.
    switch (row.rec) {
      case Rec::Profile: EXPECT_EQ(read_text<ProfileReq>(row.body), row.want); break;
      case Rec::Deep: EXPECT_EQ(read_text<DeepReq>(row.body), row.want); break;
      case Rec::Apply: EXPECT_EQ(read_text<ApplyReq>(row.body), row.want); break;
    }
  }
}

// text() joins path, message and position as "path: message at line L column C"; this test checks
// each part on its own.
TEST(RequestRecords, ErrorKeepsItsPartsApart) {
  const ReadResult<ProfileReq> r = read<ProfileReq>(R"({"model":"m","ctx":[2048,"x"]})", Mode::Request);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().error_class, ErrorClass::Data);
  // A list element's path puts its index in brackets after the field name.
  EXPECT_EQ(r.error().path, "ctx[1]");
  EXPECT_EQ(r.error().message, "invalid type: string \"x\", expected u32");
  EXPECT_EQ(r.error().line, 1u);
  EXPECT_EQ(r.error().column, 28u);
}

}  // namespace
}  // namespace kelvane::json
