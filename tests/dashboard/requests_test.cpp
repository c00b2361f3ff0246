// The dashboard's three request tables: which fields are required, which
// default, which may be null, and the array form. (The reader behind them
// has tests of its own; these pin the tables.)

#include <gtest/gtest.h>

#include <string>

#include "dashboard/requests.hpp"

namespace kelvane::dashboard {
namespace {

template <class T>
std::string list_text(const std::optional<std::vector<T>>& v) {
  if (!v) return "none";
  std::string out = "[";
  for (const T& e : *v) {
    if (out.size() > 1) out += ",";
    if constexpr (std::is_same_v<T, std::string>) {
      out += e;
    } else {
      out += std::to_string(e);
    }
  }
  return out + "]";
}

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

// The record as text, or the rejection's class (400/422) and text.
template <class R>
std::string outcome(const json::ReadResult<R>& r) {
  if (r.ok()) return text_of(r.value());
  const http::BodyRejection rej = body_rejection(r.error());
  return (rej.kind == http::BodyRejection::Kind::Malformed ? "400 " : "422 ") + rej.text;
}

enum class Rec { Profile, Deep, Apply };

std::string read_as(Rec rec, const std::string& body) {
  switch (rec) {
    case Rec::Profile: return outcome(deserialize_profile_req(body));
    case Rec::Deep: return outcome(deserialize_deep_req(body));
    case Rec::Apply: return outcome(deserialize_apply_req(body));
  }
  return "";
}

TEST(RequestTables, ReadOrRefuse) {
  struct Row {
    const char* name;
    Rec rec;
    std::string body;
    std::string want;
  };
  const Row rows[] = {
      {"profile: model alone", Rec::Profile, R"({"model":"m"})", "model=m ctx=none gen_tokens=32"},
      {"profile: ctx null is none", Rec::Profile, R"({"model":"m","ctx":null})", "model=m ctx=none gen_tokens=32"},
      {"profile: ctx empty is kept", Rec::Profile, R"({"model":"m","ctx":[]})", "model=m ctx=[] gen_tokens=32"},
      {"profile: ctx kept as given", Rec::Profile, R"({"model":"m","ctx":[32768,2048,2048,0],"gen_tokens":0})",
       "model=m ctx=[32768,2048,2048,0] gen_tokens=0"},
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
      {"apply: kv_type absent", Rec::Apply, R"({"model":"m","num_ctx":0})", "model=m num_ctx=0 kv_type=none"},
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
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(read_as(row.rec, row.body), row.want);
  }
}

}  // namespace
}  // namespace kelvane::dashboard
