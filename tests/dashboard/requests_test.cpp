// The dashboard's three request tables: which fields are required, which
// default, which may be null, and the array form; and, through them, how the
// reader's request mode reads, refuses and places its errors (field paths,
// the two error classes, line and column).

#include <gtest/gtest.h>

#include <string>

#include "dashboard/requests.hpp"

namespace kelvane::dashboard {
namespace {

// Renders an optional list as "none" when absent, otherwise as "[a,b,...]" with no spaces, so a
// null or missing list reads differently from an empty one ("[]"). For example, ctx
// {32768,2048,2048} becomes "[32768,2048,2048]".
template <class T>
std::string list_text(const std::optional<std::vector<T>>& v) {
  // An absent list, whether the key was left out or given as null, prints "none". The rows rely on
  // this to tell a null ladder from an empty one.
  if (!v) return "none";
  std::string out = "[";
  for (const T& e : *v) {
    // out holds only "[" until something has been appended, so a comma goes before every element
    // after the first. This keeps the text free of a leading comma.
    if (out.size() > 1) out += ",";
    // if constexpr picks the branch at compile time, so std::to_string is only instantiated for
    // the numeric element types. String elements are appended as their raw bytes.
    if constexpr (std::is_same_v<T, std::string>) {
      out += e;
    } else {
      out += std::to_string(e);
    }
  }
  return out + "]";
}

// The field order here (model, ctx, gen_tokens) is the order every expected Profile text in the
// tables is written in. Changing it means rewriting those strings.
std::string text_of(const ProfileReq& r) {
  return "model=" + r.model + " ctx=" + list_text(r.ctx) + " gen_tokens=" + std::to_string(r.gen_tokens);
}
// Deep text lists model, num_ctx, kv_types and gen_tokens in that order. kv_types goes through
// list_text, so an empty list prints "[]" and an absent one prints "none".
std::string text_of(const DeepReq& r) {
  return "model=" + r.model + " num_ctx=" + std::to_string(r.num_ctx) + " kv_types=" + list_text(r.kv_types) +
         " gen_tokens=" + std::to_string(r.gen_tokens);
}
// An unset kv_type prints "none", while an empty string prints nothing after "kv_type=". The
// "empty kv_type is read" row depends on that difference.
std::string text_of(const ApplyReq& r) {
  return "model=" + r.model + " num_ctx=" + std::to_string(r.num_ctx) + " kv_type=" + r.kv_type.value_or("none");
}

// The record as text, or the rejection's class (400/422) and text.
template <class R>
std::string outcome(const json::ReadResult<R>& r) {
  // On success the record is shown through its text_of overload. On failure body_rejection turns
  // the error into a kind and a text. Only Malformed gets "400 "; every other kind is shown as
  // "422 ".
  if (r.ok()) return text_of(r.value());
  const http::BodyRejection rej = body_rejection(r.error());
  return (rej.kind == http::BodyRejection::Kind::Malformed ? "400 " : "422 ") + rej.text;
}

// Chooses which of the three deserializers a table row is read with.
enum class Rec { Profile, Deep, Apply };

// Sends the body to the deserializer for rec and flattens the result into one comparable string
// through outcome.
std::string read_as(Rec rec, const std::string& body) {
  switch (rec) {
    case Rec::Profile: return outcome(deserialize_profile_req(body));
    case Rec::Deep: return outcome(deserialize_deep_req(body));
    case Rec::Apply: return outcome(deserialize_apply_req(body));
  }
  // Reached only if rec holds a value outside the three enumerators. It also keeps the function
  // from ending without a return.
  return "";
}

// Each row pairs a body with the exact text expected back. The success texts show the defaults:
// gen_tokens is 32 and the optional lists are "none".
TEST(RequestTables, ReadOrRefuse) {
  struct Row {
    const char* name;
    Rec rec;
    std::string body;
    std::string want;
  };
  // Columns count bytes from 1 along the line. For example, in "deep: missing num_ctx" the body
  // {"model":"m"} is 13 bytes, and the error is placed at column 13, the closing brace. An empty
  // body is placed at column 0.
  const Row rows[] = {
      {"profile: model alone", Rec::Profile, R"({"model":"m"})", "model=m ctx=none gen_tokens=32"},
      {"profile: ctx null is none", Rec::Profile, R"({"model":"m","ctx":null})", "model=m ctx=none gen_tokens=32"},
      {"profile: ctx kept as given", Rec::Profile, R"({"model":"m","ctx":[32768,2048,2048],"gen_tokens":0})",
       "model=m ctx=[32768,2048,2048] gen_tokens=0"},
      {"profile: array of model and null", Rec::Profile, R"(["m",null])", "model=m ctx=none gen_tokens=32"},
      {"profile: array needs ctx", Rec::Profile, R"(["m"])",
       "422 invalid length 1, expected struct ProfileReq with 3 elements at line 1 column 5"},
      {"profile: gen_tokens null", Rec::Profile, R"({"model":"m","gen_tokens":null})",
       "422 gen_tokens: invalid type: null, expected u32 at line 1 column 30"},
      {"deep: defaults", Rec::Deep, R"({"model":"qwen3.5:9b","num_ctx":16384})",
       "model=qwen3.5:9b num_ctx=16384 kv_types=none gen_tokens=32"},
      {"deep: kv_types empty is kept", Rec::Deep, R"({"model":"m","num_ctx":1,"kv_types":[]})",
       "model=m num_ctx=1 kv_types=[] gen_tokens=32"},
      {"deep: missing num_ctx", Rec::Deep, R"({"model":"m"})", "422 missing field `num_ctx` at line 1 column 13"},
      {"deep: array of four", Rec::Deep, R"(["m",8,["q8_0"],5])", "model=m num_ctx=8 kv_types=[q8_0] gen_tokens=5"},
      {"deep: array of five", Rec::Deep, R"(["m",8,null,5,6])", "400 trailing characters at line 1 column 15"},
      {"apply: kv_type absent", Rec::Apply, R"({"model":"m","num_ctx":8})", "model=m num_ctx=8 kv_type=none"},
      {"apply: kv_type null", Rec::Apply, R"({"model":"m","num_ctx":8192,"kv_type":null})",
       "model=m num_ctx=8192 kv_type=none"},
      {"apply: empty kv_type is read", Rec::Apply, R"({"model":"m","num_ctx":1,"kv_type":""})",
       "model=m num_ctx=1 kv_type="},
      {"apply: array of two", Rec::Apply, R"(["m",8192])",
       "422 invalid length 2, expected struct ApplyReq with 3 elements at line 1 column 10"},
      {"apply: array with a null third", Rec::Apply, R"(["m",8192,null])", "model=m num_ctx=8192 kv_type=none"},
      {"apply: undeclared key read over", Rec::Apply, R"({"x":{"y":[1,{}]},"model":"m","num_ctx":2})",
       "model=m num_ctx=2 kv_type=none"},
      {"apply: text after the record", Rec::Apply, R"({"model":"m","num_ctx":2} {"model")",
       "model=m num_ctx=2 kv_type=none"},

      // How the reader behind the tables reads, refuses and places its errors.
      // Whole-record failures carry no path.
      {"empty object", Rec::Deep, "{}", "422 missing field `model` at line 1 column 2"},
      {"empty body", Rec::Deep, "", "400 EOF while parsing a value at line 1 column 0"},
      {"model reported before num_ctx", Rec::Deep, R"({"gen_tokens":1})",
       "422 missing field `model` at line 1 column 16"},
      {"key in other letter case is undeclared", Rec::Deep, R"({"Model":"m","num_ctx":1})",
       "422 missing field `model` at line 1 column 25"},
      {"duplicate field, even with an equal value", Rec::Deep, R"({"model":"m","model":"m","num_ctx":1})",
       "422 duplicate field `model` at line 1 column 20"},
      {"not an object or array", Rec::Deep, R"("m")",
       "422 invalid type: string \"m\", expected struct DeepReq at line 1 column 3"},
      {"fault between two fields", Rec::Deep, R"({"model":"m" "num_ctx":1})",
       "400 expected `,` or `}` at line 1 column 14"},
      {"missing colon", Rec::Deep, R"({"model" "m"})", "400 expected `:` at line 1 column 10"},

      // Values: the path names the field being read.
      {"minimal", Rec::Deep, R"({"model":"m","num_ctx":8192})", "model=m num_ctx=8192 kv_types=none gen_tokens=32"},
      {"empty model and smallest size are valid", Rec::Deep, R"({"model":"","num_ctx":1})",
       "model= num_ctx=1 kv_types=none gen_tokens=32"},
      {"largest u32", Rec::Apply, R"({"model":"m","num_ctx":4294967295})", "model=m num_ctx=4294967295 kv_type=none"},
      {"size as a string", Rec::Deep, R"({"num_ctx":"8192","model":"m"})",
       "422 num_ctx: invalid type: string \"8192\", expected u32 at line 1 column 17"},
      {"size with a fraction", Rec::Deep, R"({"model":"m","num_ctx":8192.5})",
       "422 num_ctx: invalid type: floating point `8192.5`, expected u32 at line 1 column 29"},
      {"negative size", Rec::Deep, R"({"model":"m","num_ctx":-1})",
       "422 num_ctx: invalid value: integer `-1`, expected u32 at line 1 column 25"},
      {"size above u32", Rec::Deep, R"({"model":"m","num_ctx":4294967296})",
       "422 num_ctx: invalid value: integer `4294967296`, expected u32 at line 1 column 33"},
      {"gen_tokens null", Rec::Deep, R"({"model":"m","num_ctx":1,"gen_tokens":null})",
       "422 gen_tokens: invalid type: null, expected u32 at line 1 column 42"},
      {"kv_types null is none", Rec::Deep, R"({"model":"m","num_ctx":1,"kv_types":null})",
       "model=m num_ctx=1 kv_types=none gen_tokens=32"},
      {"list element of the wrong kind", Rec::Deep, R"({"model":"m","num_ctx":1,"kv_types":["f16",5]})",
       "422 kv_types[1]: invalid type: integer `5`, expected a string at line 1 column 44"},
      {"list given as a string", Rec::Deep, R"({"model":"m","num_ctx":1,"kv_types":"f16"})",
       "422 kv_types: invalid type: string \"f16\", expected a sequence at line 1 column 41"},
      {"ctx element of the wrong kind", Rec::Profile, R"({"model":"m","ctx":[2048,"x"]})",
       "422 ctx[1]: invalid type: string \"x\", expected u32 at line 1 column 28"},
      {"fault inside a list belongs to the list", Rec::Profile, R"({"model":"m","ctx":[1,]})",
       "400 ctx: trailing comma at line 1 column 23"},
      {"kv_type null is none", Rec::Apply, R"({"model":"m","num_ctx":1,"kv_type":null})",
       "model=m num_ctx=1 kv_type=none"},
      {"position on a later line", Rec::Deep, "{\n  \"model\": \"m\",\n  \"num_ctx\": true\n}",
       "422 num_ctx: invalid type: boolean `true`, expected u32 at line 3 column 17"},

      // Undeclared keys are read over, but must be well-formed.
      {"undeclared keys, repeated", Rec::Deep, R"({"x":{"y":[1,{"z":null}]},"model":"m","num_ctx":2,"x":3})",
       "model=m num_ctx=2 kv_types=none gen_tokens=32"},
      {"fault inside an undeclared value", Rec::Deep, R"({"model":"m","extra":[1,}})",
       "400 extra: expected value at line 1 column 25"},
      {"text after the record is not examined", Rec::Deep, R"({"model":"m","num_ctx":1} {"garbage)",
       "model=m num_ctx=1 kv_types=none gen_tokens=32"},

      // Array form: positions in square brackets.
      {"array missing an optional element", Rec::Deep, R"(["m",1])",
       "422 invalid length 2, expected struct DeepReq with 4 elements at line 1 column 7"},
      {"array with optional as null", Rec::Deep, R"(["m",1,null])", "model=m num_ctx=1 kv_types=none gen_tokens=32"},
      {"array, nested element", Rec::Deep, R"(["m",1,["f16",5]])",
       "422 [2][1]: invalid type: integer `5`, expected a string at line 1 column 15"},
      {"array, element of the wrong kind", Rec::Deep, R"(["m",null])",
       "422 [1]: invalid type: null, expected u32 at line 1 column 9"},
      {"array with a fifth element", Rec::Deep, R"(["m",1,null,32,5])",
       "400 trailing characters at line 1 column 16"},
  };
  // SCOPED_TRACE attaches the row name to any failure, so a mismatch can be traced to its row
  // within the single loop.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(read_as(row.rec, row.body), row.want);
  }
}

// Strings that are read (keys and values) must be UTF-8; reading stops just
// past the first byte that shows they are not. The model text starts at
// column 11, so a bad leading byte there is reported at column 11 and a bad
// second byte at column 12.
TEST(RequestTables, StringsThatAreNotUtf8AreNotWellFormed) {
  // Each row gives the raw bytes for the model value and the full outcome text expected for them.
  struct Row {
    const char* name;
    std::string model;  // the bytes between the quotes of the model value
    std::string want;
  };
  const auto read = [](const std::string& model) {
    return "model=" + model + " num_ctx=1 kv_types=none gen_tokens=32";
  };
  // The rows append the column of the failure to this prefix. Since the model's first byte sits at
  // column 11, the 16-letter ASCII run fills columns 11 to 26 and the stray byte after it is
  // placed at 27. Likewise, E2 82 cut short by the quote fails at the quote, column 13.
  const std::string bad = "400 model: invalid unicode code point at line 1 column ";
  // The first block holds boundary sequences that must read back unchanged. The second holds
  // sequences that must be refused, each with the column where the fault shows.
  const Row rows[] = {
      {"U+0080", "\xC2\x80", read("\xC2\x80")},
      {"U+07FF", "\xDF\xBF", read("\xDF\xBF")},
      {"U+0800", "\xE0\xA0\x80", read("\xE0\xA0\x80")},
      {"U+D7FF, below the surrogates", "\xED\x9F\xBF", read("\xED\x9F\xBF")},
      {"U+E000, above the surrogates", "\xEE\x80\x80", read("\xEE\x80\x80")},
      {"U+FFFF", "\xEF\xBF\xBF", read("\xEF\xBF\xBF")},
      {"U+10000", "\xF0\x90\x80\x80", read("\xF0\x90\x80\x80")},
      {"U+10FFFF", "\xF4\x8F\xBF\xBF", read("\xF4\x8F\xBF\xBF")},
      {"mixed with ASCII and escapes", "a\xC3\xA9\\u00e9\xF0\x9F\x98\x80\\n", read("a\xC3\xA9\xC3\xA9\xF0\x9F\x98\x80\n")},

      {"stray continuation byte", "\x80", bad + "11"},
      {"continuation byte after ASCII", "a\xBF", bad + "12"},
      {"overlong two bytes (C0)", "\xC0\x80", bad + "11"},
      {"overlong two bytes (C1)", "\xC1\xBF", bad + "11"},
      {"overlong three bytes", "\xE0\x9F\xBF", bad + "12"},
      {"overlong four bytes", "\xF0\x8F\xBF\xBF", bad + "12"},
      {"encoded leading surrogate", "\xED\xA0\x80", bad + "12"},
      {"encoded trailing surrogate", "\xED\xBF\xBF", bad + "12"},
      {"above U+10FFFF", "\xF4\x90\x80\x80", bad + "12"},
      {"leading byte F5", "\xF5\x80\x80\x80", bad + "11"},
      {"byte FF", "\xFF", bad + "11"},
      {"cut short by the closing quote", "\xE2\x82", bad + "13"},
      {"four bytes cut short by the quote", "\xF0\x9F\x98", bad + "14"},
      {"cut short by ASCII", "\xC3" "a", bad + "12"},
      {"cut short by another leading byte", "\xE2\xE2\x82\xAC", bad + "12"},
      {"after a valid sequence", "\xC3\xA9\xFF", bad + "13"},
      {"after an escape", "\\n\xFF", bad + "13"},
      {"after a long ASCII run", "abcdefghijklmnop\x80", bad + "27"},
  };
  // Every model is placed in the same Deep body, so the column offsets stated in the rows hold for
  // all of them.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(read_as(Rec::Deep, "{\"model\":\"" + row.model + "\",\"num_ctx\":1}"), row.want);
  }
}

// Where else the check applies, and where it does not.
TEST(RequestTables, Utf8IsCheckedInKeysElementsAndMisfits) {
  // Each row carries the record and whole body, because the bad byte sits in a different place in
  // each.
  struct Row {
    const char* name;
    Rec rec;
    std::string body;
    std::string want;
  };
  // This prefix has no field path. Faults inside keys are reported without one, as in "a key",
  // where the FF byte after {" is placed at column 3.
  const std::string bad = "400 invalid unicode code point at line ";
  // Errors inside a declared value carry its path, such as kv_types[1] or [0] for the array form.
  // Bytes in undeclared values, and in text after the record, are never checked.
  const Row rows[] = {
      {"a key", Rec::Apply, "{\"\xFF\":1}", bad + "1 column 3"},
      {"a field key with a bad byte", Rec::Apply, "{\"mo\xC0" "del\":\"m\"}", bad + "1 column 5"},
      {"a list element", Rec::Deep, "{\"model\":\"m\",\"num_ctx\":1,\"kv_types\":[\"f16\",\"\xC0\"]}",
       "400 kv_types[1]: invalid unicode code point at line 1 column 45"},
      {"an element of the array form", Rec::Apply, "[\"\x80\",1,null]",
       "400 [0]: invalid unicode code point at line 1 column 3"},
      {"a string where a size belongs", Rec::Deep, "{\"model\":\"m\",\"num_ctx\":\"\xFF\"}",
       "400 num_ctx: invalid unicode code point at line 1 column 25"},
      {"the optional KV-cache type", Rec::Apply, "{\"model\":\"m\",\"num_ctx\":1,\"kv_type\":\"q8\xE0\x80\"}",
       "400 kv_type: invalid unicode code point at line 1 column 40"},
      {"on a later line", Rec::Deep, "{\n\"model\": \"\xFF\"}", "400 model: invalid unicode code point at line 2 column 11"},
      {"cut short by the end of the body", Rec::Deep, "{\"model\":\"\xE2\x82",
       "400 model: EOF while parsing a string at line 1 column 12"},
      // Skipped values are only read over.
      {"undeclared values are not checked", Rec::Deep,
       "{\"x\":\"\xFF\",\"y\":{\"\xC0\":[\"\x80\"]},\"model\":\"m\",\"num_ctx\":1}",
       "model=m num_ctx=1 kv_types=none gen_tokens=32"},
      {"text after the record is not examined", Rec::Deep, "{\"model\":\"m\",\"num_ctx\":1}\"\xFF\"",
       "model=m num_ctx=1 kv_types=none gen_tokens=32"},
  };
  // Runs each row through read_as and compares the whole outcome text, path and position included.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(read_as(row.rec, row.body), row.want);
  }
}

// A context size of 0 and an empty ladder do not fit, wherever they stand;
// a ladder given as null is still none, and gen_tokens may be 0.
TEST(RequestTables, ContextSizesOfZeroAndAnEmptyLadderAreRefused) {
  // Same row layout as the other tables: a record, a body and the full expected outcome.
  struct Row {
    const char* name;
    Rec rec;
    std::string body;
    std::string want;
  };
  // The two refusal messages shared by these rows. Each expected string is put together as the
  // path, this message, and " at line L column C".
  const std::string zero = "invalid value: integer `0`, expected a nonzero u32";
  const std::string empty = "invalid length 0, expected at least one context size";
  // Positions fall on the offending value. In {"model":"m","num_ctx":0} the 0 is byte 24, hence
  // column 24. An empty ladder is placed at its closing bracket, which is column 21 in
  // {"model":"m","ctx":[]}.
  const Row rows[] = {
      {"deep num_ctx", Rec::Deep, R"({"model":"m","num_ctx":0})", "422 num_ctx: " + zero + " at line 1 column 24"},
      {"apply num_ctx", Rec::Apply, R"({"num_ctx":0,"model":"m"})", "422 num_ctx: " + zero + " at line 1 column 12"},
      {"apply num_ctx, array form", Rec::Apply, R"(["m",0,null])", "422 [1]: " + zero + " at line 1 column 6"},
      {"deep num_ctx, array form", Rec::Deep, R"(["m",0])", "422 [1]: " + zero + " at line 1 column 6"},
      {"a ladder element", Rec::Profile, R"({"model":"m","ctx":[2048,0,4096]})",
       "422 ctx[1]: " + zero + " at line 1 column 26"},
      {"a ladder element, array form", Rec::Profile, R"(["m",[0]])", "422 [1][0]: " + zero + " at line 1 column 7"},
      {"an empty ladder", Rec::Profile, R"({"model":"m","ctx":[]})", "422 ctx: " + empty + " at line 1 column 21"},
      {"an empty ladder, array form", Rec::Profile, R"(["m",[],7])", "422 [1]: " + empty + " at line 1 column 7"},
      {"an empty ladder with blanks inside", Rec::Profile, "{\"model\":\"m\",\"ctx\":[ \n ]}",
       "422 ctx: " + empty + " at line 2 column 2"},
      // What stays as it was.
      {"a ladder of null is none", Rec::Profile, R"({"model":"m","ctx":null})", "model=m ctx=none gen_tokens=32"},
      {"gen_tokens 0", Rec::Deep, R"({"model":"m","num_ctx":1,"gen_tokens":0})",
       "model=m num_ctx=1 kv_types=none gen_tokens=0"},
      {"a ladder of the wrong kind", Rec::Profile, R"({"model":"m","ctx":{}})",
       "422 ctx: invalid type: map, expected a sequence at line 1 column 19"},
      {"a size out of range comes first", Rec::Profile, R"({"model":"m","ctx":[-1]})",
       "422 ctx[0]: invalid value: integer `-1`, expected u32 at line 1 column 22"},
      {"the 0 is refused before a later fault is seen", Rec::Profile, R"({"model":"m","ctx":[0})",
       "422 ctx[0]: " + zero + " at line 1 column 21"},
      {"an unclosed empty ladder", Rec::Profile, R"({"model":"m","ctx":[)",
       "400 ctx: EOF while parsing a list at line 1 column 20"},
  };
  // Each row is read through read_as and matched against the full expected text, with the row name
  // attached to any failure.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(read_as(row.rec, row.body), row.want);
  }
}

TEST(RequestTables, ErrorKeepsItsPartsApart) {
  const json::ReadResult<ProfileReq> r = deserialize_profile_req(R"({"model":"m","ctx":[2048,"x"]})");
  // ASSERT stops the test here on success, so error() is never called on a result that holds a
  // value.
  ASSERT_FALSE(r.ok());
  // The type mismatch is classed as Data, and the same body comes out of outcome prefixed "422 ",
  // not "400 ".
  EXPECT_EQ(r.error().error_class, json::ErrorClass::Data);
  // The path names the list and the zero-based index of the bad element. The second element, "x",
  // gives ctx[1].
  EXPECT_EQ(r.error().path, "ctx[1]");
  EXPECT_EQ(r.error().message, "invalid type: string \"x\", expected u32");
  EXPECT_EQ(r.error().line, 1u);
  EXPECT_EQ(r.error().column, 28u);
}

}  // namespace
}  // namespace kelvane::dashboard
