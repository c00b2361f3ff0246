// The reading rule of the model server's replies, one table of bodies.

#include "ollama/records.hpp"

#include <gtest/gtest.h>

#include <string>

#include "base/text.hpp"
#include "json/writer.hpp"

namespace kelvane::ollama {
namespace {

// Writes each item with `one` between brackets, separated by commas. `out` holds only "[" until
// the first item is added, so no comma leads, and an empty list gives "[]".
template <class T>
std::string join(const std::vector<T>& items, std::string (*one)(const T&)) {
  std::string out = "[";
  for (const T& e : items) {
    if (out.size() > 1) out += ",";
    out += one(e);
  }
  return out + "]";
}

// Each text_of flattens one record type into a single line that the table compares as a string; a
// tag entry becomes name:size, as in "tags [a:1]".
std::string text_of(const TagsResponse& r) {
  return "tags " + join<TagModel>(r.models, [](const TagModel& m) { return m.name + ":" + std::to_string(m.size); });
}
std::string text_of(const PsResponse& r) {
  return "ps " + join<PsModel>(r.models, [](const PsModel& m) {
           return m.name + ":" + std::to_string(m.size) + ":" + std::to_string(m.size_vram);
         });
}
// Empty details print as "//", and model_info is written back out through json::write. The
// expected texts show its keys in sorted order, with a null kept as null.
std::string text_of(const ShowResponse& r) {
  return "show details=" + r.details.family + "/" + r.details.parameter_size + "/" + r.details.quantization_level +
         " caps=" + join<std::string>(r.capabilities, [](const std::string& s) { return s; }) +
         " info=" + json::write(json::Value(r.model_info));
}
// The five counts are written in field order. The array-form rows rely on that order: "[3,4,5]"
// fills the first three and leaves "chat 3 4 5 0 0".
std::string text_of(const ChatResponse& r) {
  return "chat " + std::to_string(r.prompt_eval_count) + " " + std::to_string(r.prompt_eval_duration) + " " +
         std::to_string(r.eval_count) + " " + std::to_string(r.eval_duration) + " " + std::to_string(r.load_duration);
}

// Turns success into the record's text and failure into the reader's error text unchanged, so one
// expected string covers both outcomes.
template <class T>
std::string read_text(std::string_view body) {
  const Result<T> r = read_reply<T>(body);
  return r ? text_of(*r) : r.error();
}

// Picks the record type a row is read as, since read_reply needs it at compile time.
enum class Rec { Tags, Ps, Show, Chat };

// 100000 opening brackets then as many closing ones: well-formed JSON nested far deeper than the
// reader accepts, so the expected result is its recursion-limit error.
std::string deep_model_info() {
  return R"({"model_info":{"a":)" + std::string(100000, '[') + std::string(100000, ']') + "}}";
}

// Positions in the error texts are 1-based lines and columns. In "{} x" the column is 4, the x; in
// "[1,2,3,4,5,6]" read as a chat record it is 12, the sixth element, one past the five fields. A
// count above 2^64-1 or below the i64 range is reported as a floating point number, so its error
// says invalid type, while -1 says invalid value.
TEST(ReadReply, FollowsTheReadingRule) {
  struct Row {
    const char* name;
    Rec rec;
    std::string body;
    std::string want;  // the record as text, or the exact error text
  };
  // The last row runs its body through utf8_lossy first, so the invalid byte arrives as U+FFFD (EF
  // BF BD) and reading succeeds.
  const Row rows[] = {
      // One value, white space around it, nothing else.
      {"empty body", Rec::Chat, "", "EOF while parsing a value at line 1 column 0"},
      {"HTML page", Rec::Tags, "<html><body>x</body></html>", "expected value at line 1 column 1"},
      {"streamed chat: two objects", Rec::Chat, "{\"eval_count\":1}\n{\"eval_count\":2}",
       "trailing characters at line 2 column 1"},
      {"text after white space", Rec::Chat, "{} x", "trailing characters at line 1 column 4"},
      {"white space around", Rec::Chat, " \r\n\t{} \n", "chat 0 0 0 0 0"},

      // Object or array form; absent keys and short arrays keep the defaults.
      {"empty chat object", Rec::Chat, "{}", "chat 0 0 0 0 0"},
      {"empty show object", Rec::Show, "{}", "show details=// caps=[] info={}"},
      {"empty tags object", Rec::Tags, "{}", "tags []"},
      {"empty ps object", Rec::Ps, "{}", "ps []"},
      {"short array", Rec::Chat, "[3,4,5]", "chat 3 4 5 0 0"},
      {"empty array", Rec::Chat, "[]", "chat 0 0 0 0 0"},
      {"array of six", Rec::Chat, "[1,2,3,4,5,6]", "trailing characters at line 1 column 12"},
      {"whole record in array form", Rec::Tags, R"([[{"name":"a","size":1}]])", "tags [a:1]"},
      {"list element in array form", Rec::Tags, R"({"models":[["a",5]]})", "tags [a:5]"},
      {"details in array form", Rec::Show,
       R"({"details":["llama","8.0B","Q4_K_M"],"capabilities":["completion","tools"]})",
       "show details=llama/8.0B/Q4_K_M caps=[completion,tools] info={}"},
      {"details array too long", Rec::Show, R"({"details":["a","b","c","d"]})",
       "trailing characters at line 1 column 25"},
      {"record as a string", Rec::Tags, R"("models")",
       "invalid type: string \"models\", expected struct TagsResponse at line 1 column 8"},
      {"record as a number", Rec::Chat, "5", "invalid type: integer `5`, expected struct ChatResponse at line 1 column 1"},

      // Keys: matched byte for byte after escapes; others skipped, however often.
      {"escaped key matches", Rec::Tags, R"({"model\u0073":[{"name":"a"}]})", "tags [a:0]"},
      {"other letter case is undeclared", Rec::Tags, R"({"Models":[{"name":"a"}]})", "tags []"},
      {"undeclared key twice", Rec::Tags, R"({"x":1,"models":[{"name":"a"}],"x":{"y":[null]}})", "tags [a:0]"},
      {"declared key twice", Rec::Tags, R"({"models":[],"models":[]})",
       "duplicate field `models` at line 1 column 21"},
      {"skipped value must be well-formed", Rec::Chat, R"({"x":[1,}})", "expected value at line 1 column 9"},
      {"ps reply with extra keys", Rec::Ps,
       R"({"models":[{"name":"qwen3:8b","size":6000000000,"size_vram":5000000000,"digest":"x","details":{}}]})",
       "ps [qwen3:8b:6000000000:5000000000]"},

      // Counts: digits only, 0 to 2^64-1.
      {"count at u64 max", Rec::Tags, R"({"models":[{"name":"a","size":18446744073709551615}]})",
       "tags [a:18446744073709551615]"},
      {"count one above u64 max", Rec::Tags, R"({"models":[{"name":"a","size":18446744073709551616}]})",
       "invalid type: floating point `18446744073709552000.0`, expected u64 at line 1 column 50"},
      {"negative count", Rec::Tags, R"({"models":[{"name":"a","size":-1}]})",
       "invalid value: integer `-1`, expected u64 at line 1 column 32"},
      {"count below i64 min", Rec::Tags, R"({"models":[{"name":"a","size":-9223372036854775809}]})",
       "invalid type: floating point `-9223372036854776000.0`, expected u64 at line 1 column 50"},
      {"fractional count", Rec::Tags, R"({"models":[{"name":"a","size":1.5}]})",
       "invalid type: floating point `1.5`, expected u64 at line 1 column 33"},
      {"count with exponent", Rec::Tags, R"({"models":[{"name":"a","size":1e3}]})",
       "invalid type: floating point `1000.0`, expected u64 at line 1 column 33"},
      {"negative zero count", Rec::Tags, R"({"models":[{"name":"a","size":-0}]})",
       "invalid type: floating point `-0.0`, expected u64 at line 1 column 32"},

      // Kinds: null and wrong types are errors for every declared field.
      {"list null", Rec::Tags, R"({"models":null})", "invalid type: null, expected a sequence at line 1 column 14"},
      {"list given as a map", Rec::Tags, R"({"models":{}})", "invalid type: map, expected a sequence at line 1 column 10"},
      {"found text shown with escapes", Rec::Tags, R"({"models":"q\"\\\n\t\u0000\u0001\u007f\u0085)" "\xE2\x80\x94" R"("})",
       "invalid type: string \"q\\\"\\\\\\n\\t\\0\\u{1}\\u{7f}\\u{85}\xE2\x80\x94\", expected a sequence at line 1 column 48"},
      {"list element null", Rec::Tags, R"({"models":[null]})",
       "invalid type: null, expected struct TagModel at line 1 column 15"},
      {"text given a number", Rec::Tags, R"({"models":[{"name":5}]})",
       "invalid type: integer `5`, expected a string at line 1 column 20"},
      {"capability not a string", Rec::Show, R"({"capabilities":["tools",1]})",
       "invalid type: integer `1`, expected a string at line 1 column 26"},
      {"details null", Rec::Show, R"({"details":null})",
       "invalid type: null, expected struct ShowDetails at line 1 column 15"},
      {"model_info an array", Rec::Show, R"({"model_info":[]})",
       "invalid type: sequence, expected a map at line 1 column 14"},
      {"position on a later line", Rec::Show, "{\n \"details\": {\n  \"family\": 7\n }\n}",
       "invalid type: integer `7`, expected a string at line 3 column 13"},

      // model_info: any value, null included; a repeated key keeps the later value.
      {"model_info keeps every kind", Rec::Show,
       R"({"model_info":{"qwen3.context_length":40960,"general.x":-1,"f":0.5,"t":["a","b"],"n":null}})",
       R"(show details=// caps=[] info={"f":0.5,"general.x":-1,"n":null,"qwen3.context_length":40960,"t":["a","b"]})"},
      {"model_info repeated key", Rec::Show, R"({"model_info":{"b":1,"b":"later"}})",
       R"(show details=// caps=[] info={"b":"later"})"},
      {"model_info nested too deep", Rec::Show, deep_model_info(), "recursion limit exceeded at line 1 column 146"},

      // Bodies are decoded leniently before they are read.
      {"invalid UTF-8 in a text", Rec::Tags, utf8_lossy("{\"models\":[{\"name\":\"caf\xE9\"}]}"),
       "tags [caf\xEF\xBF\xBD:0]"},
  };
  // read_text needs the type as a template argument, so each Rec value gets its own instantiation.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    switch (row.rec) {
      case Rec::Tags: EXPECT_EQ(read_text<TagsResponse>(row.body), row.want); break;
      case Rec::Ps: EXPECT_EQ(read_text<PsResponse>(row.body), row.want); break;
      case Rec::Show: EXPECT_EQ(read_text<ShowResponse>(row.body), row.want); break;
      case Rec::Chat: EXPECT_EQ(read_text<ChatResponse>(row.body), row.want); break;
    }
  }
}

TEST(ReadReply, NestedRecordsReadAlone) {
  // The nested records are instantiated too; a TagModel or ShowDetails body
  // follows the same rule.
  const Result<ShowDetails> d = read_reply<ShowDetails>(R"({"family":"qwen3","quantization_level":"Q4_K_M"})");
  ASSERT_TRUE(d.ok()) << d.error();
  EXPECT_EQ(d->family, "qwen3");
  // An absent key leaves the field at its default, here an empty parameter_size.
  EXPECT_EQ(d->parameter_size, "");
  // In array form a TagModel takes two elements, name and size, so the third element, at column 8,
  // counts as trailing.
  EXPECT_EQ(read_reply<TagModel>("[\"a\",1,2]").error(), "trailing characters at line 1 column 8");
  // For a value longer than one byte the column is its last byte: in {"size_vram":true} the e of
  // true is byte 17. Likewise the exponent row reports column 33, the 3 of 1e3.
  EXPECT_EQ(read_reply<PsModel>("{\"size_vram\":true}").error(),
            "invalid type: boolean `true`, expected u64 at line 1 column 17");
}

}  // namespace
}  // namespace kelvane::ollama
