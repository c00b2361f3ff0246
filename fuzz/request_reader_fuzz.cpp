// Feeds arbitrary bytes to the dashboard's three request readers and checks
// what they answer:
// - a refusal carries one of the reader's own messages, in its class (not
//   well-formed, or does not fit the record), with a field path of the shape
//   the record allows, the expected kind that belongs to that path, and a
//   line and column inside the body;
// - a record that is read is complete: its texts are UTF-8, its context sizes
//   are not 0 and its ladder not empty, it reads back the same from the
//   object and the array form that our writer makes of it, and text appended
//   after the body changes nothing.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.hpp"
#include "dashboard/requests.hpp"
#include "json/reader.hpp"
#include "json/value.hpp"
#include "json/writer.hpp"

namespace {

using namespace kelvane;
using dashboard::ApplyReq;
using dashboard::DeepReq;
using dashboard::ProfileReq;

void check(bool ok) {
  if (!ok) std::abort();
}

// ---- what each record allows ----

// ContextSize: a u32 other than 0. Sizes: null, or a non-empty list of context sizes.
enum class FieldKind { Text, OptionalText, Size, ContextSize, Sizes, Texts };

struct FieldSpec {
  std::string_view key;
  FieldKind kind;
  bool required;  // in the object form
};

struct RecordSpec {
  std::string_view name;  // "struct DeepReq"
  std::vector<FieldSpec> fields;
  std::size_t array_needs;  // elements the array form must hold
};

const RecordSpec k_profile{"struct ProfileReq",
                           {{"model", FieldKind::Text, true},
                            {"ctx", FieldKind::Sizes, false},
                            {"gen_tokens", FieldKind::Size, false}},
                           2};
const RecordSpec k_deep{"struct DeepReq",
                        {{"model", FieldKind::Text, true},
                         {"num_ctx", FieldKind::ContextSize, true},
                         {"kv_types", FieldKind::Texts, false},
                         {"gen_tokens", FieldKind::Size, false}},
                        3};
const RecordSpec k_apply{"struct ApplyReq",
                         {{"model", FieldKind::Text, true},
                          {"num_ctx", FieldKind::ContextSize, true},
                          {"kv_type", FieldKind::OptionalText, false}},
                         3};

constexpr std::string_view k_syntax_messages[] = {
    "EOF while parsing a value",
    "EOF while parsing an object",
    "EOF while parsing a list",
    "EOF while parsing a string",
    "expected `:`",
    "expected `,` or `}`",
    "expected `,` or `]`",
    "expected value",
    "expected ident",
    "key must be a string",
    "trailing comma",
    "trailing characters",
    "invalid number",
    "number out of range",
    "invalid escape",
    "invalid unicode code point",
    "lone leading surrogate in hex escape",
    "unexpected end of hex escape",
    "control character (\\u0000-\\u001F) found while parsing a string",
};

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

bool is_syntax_message(std::string_view m) {
  for (std::string_view s : k_syntax_messages)
    if (m == s) return true;
  return false;
}

// "[12]" at the front of `s`: the index, and `s` moved past it. Indices are
// written in plain decimal.
std::optional<std::size_t> take_index(std::string_view& s) {
  if (s.size() < 3 || s[0] != '[') return std::nullopt;
  std::size_t i = 1;
  std::size_t n = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
    if (n > std::numeric_limits<std::size_t>::max() / 10 - 1) return std::nullopt;
    n = n * 10 + static_cast<std::size_t>(s[i] - '0');
    ++i;
  }
  if (i == 1 || i >= s.size() || s[i] != ']') return std::nullopt;
  if (s[1] == '0' && i > 2) return std::nullopt;
  s.remove_prefix(i + 1);
  return n;
}

bool is_list(FieldKind k) { return k == FieldKind::Sizes || k == FieldKind::Texts; }

// What the reader expects at a path of one of the record's fields.
std::string_view expected_of(FieldKind k, bool element) {
  switch (k) {
    case FieldKind::Text:
    case FieldKind::OptionalText: return "a string";
    case FieldKind::Size:
    case FieldKind::ContextSize: return "u32";
    case FieldKind::Sizes: return element ? "u32" : "a sequence";
    case FieldKind::Texts: return element ? "a string" : "a sequence";
  }
  return "";
}

// A path that names one of the record's fields: "num_ctx", "ctx[3]", "[1]",
// "[2][0]". Yields the field, and whether an element of its list is meant.
struct FieldAt {
  const FieldSpec* field = nullptr;
  bool element = false;
};

std::optional<FieldAt> field_path(const RecordSpec& rec, std::string_view path) {
  FieldAt at;
  std::string_view rest = path;
  if (const std::optional<std::size_t> i = take_index(rest)) {
    if (*i >= rec.fields.size()) return std::nullopt;
    at.field = &rec.fields[*i];
  } else {
    for (const FieldSpec& f : rec.fields) {
      if (starts_with(rest, f.key) && (rest.size() == f.key.size() || rest[f.key.size()] == '[')) {
        at.field = &f;
        rest.remove_prefix(f.key.size());
        break;
      }
    }
    if (!at.field) return std::nullopt;
  }
  if (rest.empty()) return at;
  if (!is_list(at.field->kind) || !take_index(rest) || !rest.empty()) return std::nullopt;
  at.element = true;
  return at;
}

bool is_declared(const RecordSpec& rec, std::string_view key) {
  for (const FieldSpec& f : rec.fields)
    if (f.key == key) return true;
  return false;
}

// The JSON kind a "found" description names, or nothing when it is no
// description the reader writes.
enum class Found { Null, Bool, Integer, Float, String, Sequence, Map };

std::optional<Found> found_kind(std::string_view f) {
  if (f == "null") return Found::Null;
  if (f == "boolean `true`" || f == "boolean `false`") return Found::Bool;
  if (f == "sequence") return Found::Sequence;
  if (f == "map") return Found::Map;
  if (starts_with(f, "integer `") && f.back() == '`' && f.size() > 10) return Found::Integer;
  if (starts_with(f, "floating point `") && f.back() == '`' && f.size() > 17) return Found::Float;
  if (starts_with(f, "string \"") && f.size() >= 9 && f.back() == '"') return Found::String;
  return std::nullopt;
}

// The line and column name a point inside the body.
void check_position(const json::ReadError& e, std::string_view body) {
  check(e.line >= 1);
  std::size_t line = 1;
  std::size_t start = 0;
  while (line < e.line) {
    const std::size_t nl = body.find('\n', start);
    check(nl != std::string_view::npos);
    start = nl + 1;
    ++line;
  }
  const std::size_t nl = body.find('\n', start);
  const std::size_t length = (nl == std::string_view::npos ? body.size() : nl) - start;
  check(e.column <= length);
}

void check_refusal(const RecordSpec& rec, const json::ReadError& e, std::string_view body) {
  check_position(e, body);
  const std::string_view m = e.message;

  if (is_syntax_message(m)) {
    check(e.error_class == json::ErrorClass::Syntax);
    if (m == "invalid unicode code point") check(!is_valid_utf8(body));
    if (e.path.empty() || field_path(rec, e.path)) return;
    // Otherwise the value of a key the record does not declare was being
    // read over; that key was read, so it is UTF-8.
    check(!is_declared(rec, e.path));
    check(is_valid_utf8(e.path));
    return;
  }

  check(e.error_class == json::ErrorClass::Data);
  if (starts_with(m, "missing field `") || starts_with(m, "duplicate field `")) {
    check(e.path.empty());
    const std::size_t open = m.find('`');
    check(m.size() > open + 2 && m.back() == '`');
    const std::string_view key = m.substr(open + 1, m.size() - open - 2);
    bool known = false;
    for (const FieldSpec& f : rec.fields)
      if (f.key == key) known = m[0] == 'd' || f.required;
    check(known);
    return;
  }
  if (m == "invalid value: integer `0`, expected a nonzero u32") {
    // A context size, alone or in the ladder.
    const std::optional<FieldAt> at = field_path(rec, e.path);
    check(at.has_value());
    check(at->field->kind == FieldKind::ContextSize || (at->field->kind == FieldKind::Sizes && at->element));
    return;
  }
  if (m == "invalid length 0, expected at least one context size") {
    // The ladder itself, given as an empty list.
    const std::optional<FieldAt> at = field_path(rec, e.path);
    check(at.has_value());
    check(at->field->kind == FieldKind::Sizes && !at->element);
    return;
  }
  if (starts_with(m, "invalid length ")) {
    check(e.path.empty());
    bool matched = false;
    for (std::size_t n = 0; n < rec.array_needs; ++n) {
      matched = matched || m == "invalid length " + std::to_string(n) + ", expected " + std::string(rec.name) +
                                   " with " + std::to_string(rec.fields.size()) + " elements";
    }
    check(matched);
    return;
  }
  if (starts_with(m, "invalid value: integer `")) {
    const std::optional<FieldAt> at = field_path(rec, e.path);
    check(at.has_value());
    check(expected_of(at->field->kind, at->element) == "u32");
    const std::string_view tail = "`, expected u32";
    check(m.size() > 24 + tail.size() && m.substr(m.size() - tail.size()) == tail);
    const std::string_view digits = m.substr(24, m.size() - 24 - tail.size());
    // Outside 0..4294967295: negative, or more than ten digits' worth.
    check(digits[0] == '-' || digits.size() > 10 || (digits.size() == 10 && digits > "4294967295"));
    return;
  }
  check(starts_with(m, "invalid type: "));
  const std::size_t sep = m.rfind(", expected ");
  check(sep != std::string_view::npos);
  const std::optional<Found> found = found_kind(m.substr(14, sep - 14));
  check(found.has_value());
  const std::string_view expected = m.substr(sep + 11);
  if (e.path.empty()) {
    check(expected == rec.name);
    check(*found != Found::Sequence && *found != Found::Map);
    return;
  }
  const std::optional<FieldAt> at = field_path(rec, e.path);
  check(at.has_value());
  check(expected == expected_of(at->field->kind, at->element));
  // What was found is of another kind than the one expected, and null is
  // taken by the fields that may be none.
  if (expected == "a string") check(*found != Found::String);
  if (expected == "u32") check(*found != Found::Integer);
  if (expected == "a sequence") check(*found != Found::Sequence);
  const bool may_be_none = !at->element && (at->field->kind == FieldKind::OptionalText || is_list(at->field->kind));
  if (may_be_none) check(*found != Found::Null);
}

// ---- records written back ----

json::Value text_list(const std::vector<std::string>& v) {
  json::Value out;
  json::Array& a = out.emplace_array();
  for (const std::string& s : v) a.emplace_back(std::string_view(s));
  return out;
}

json::Value size_list(const std::vector<std::uint32_t>& v) {
  json::Value out;
  json::Array& a = out.emplace_array();
  for (std::uint32_t n : v) a.emplace_back(n);
  return out;
}

// The record as an object (keys of absent optionals left out) and as an
// array (null in their place).
std::string as_object(const ProfileReq& r) {
  json::Object o;
  o["model"] = json::Value(std::string_view(r.model));
  if (r.ctx) o["ctx"] = size_list(*r.ctx);
  o["gen_tokens"] = json::Value(r.gen_tokens);
  return json::write(json::Value(std::move(o)));
}
std::string as_array(const ProfileReq& r) {
  json::Value v;
  json::Array& a = v.emplace_array();
  a.emplace_back(std::string_view(r.model));
  a.push_back(r.ctx ? size_list(*r.ctx) : json::Value());
  a.emplace_back(r.gen_tokens);
  return json::write(v);
}
std::string as_object(const DeepReq& r) {
  json::Object o;
  o["model"] = json::Value(std::string_view(r.model));
  o["num_ctx"] = json::Value(r.num_ctx);
  if (r.kv_types) o["kv_types"] = text_list(*r.kv_types);
  o["gen_tokens"] = json::Value(r.gen_tokens);
  return json::write(json::Value(std::move(o)));
}
std::string as_array(const DeepReq& r) {
  json::Value v;
  json::Array& a = v.emplace_array();
  a.emplace_back(std::string_view(r.model));
  a.emplace_back(r.num_ctx);
  a.push_back(r.kv_types ? text_list(*r.kv_types) : json::Value());
  a.emplace_back(r.gen_tokens);
  return json::write(v);
}
std::string as_object(const ApplyReq& r) {
  json::Object o;
  o["model"] = json::Value(std::string_view(r.model));
  o["num_ctx"] = json::Value(r.num_ctx);
  if (r.kv_type) o["kv_type"] = json::Value(std::string_view(*r.kv_type));
  return json::write(json::Value(std::move(o)));
}
std::string as_array(const ApplyReq& r) {
  json::Value v;
  json::Array& a = v.emplace_array();
  a.emplace_back(std::string_view(r.model));
  a.emplace_back(r.num_ctx);
  a.push_back(r.kv_type ? json::Value(std::string_view(*r.kv_type)) : json::Value());
  return json::write(v);
}

bool texts_valid(const ProfileReq& r) { return is_valid_utf8(r.model); }

// No context size is 0, and a ladder that is there holds at least one.
bool sizes_valid(const ProfileReq& r) {
  if (!r.ctx) return true;
  if (r.ctx->empty()) return false;
  for (std::uint32_t n : *r.ctx)
    if (n == 0) return false;
  return true;
}
bool sizes_valid(const DeepReq& r) { return r.num_ctx != 0; }
bool sizes_valid(const ApplyReq& r) { return r.num_ctx != 0; }
bool texts_valid(const DeepReq& r) {
  if (!is_valid_utf8(r.model)) return false;
  if (r.kv_types)
    for (const std::string& s : *r.kv_types)
      if (!is_valid_utf8(s)) return false;
  return true;
}
bool texts_valid(const ApplyReq& r) { return is_valid_utf8(r.model) && (!r.kv_type || is_valid_utf8(*r.kv_type)); }

template <class R, class Read>
void check_reader(const RecordSpec& rec, Read read, std::string_view body) {
  const json::ReadResult<R> r = read(body);
  if (!r.ok()) {
    check_refusal(rec, r.error(), body);
    // The framework's view keeps the class.
    const http::BodyRejection rej = dashboard::body_rejection(r.error());
    check((rej.kind == http::BodyRejection::Kind::Malformed) == (r.error().error_class == json::ErrorClass::Syntax));
    check(rej.text == r.error().text());
    return;
  }
  const R& got = r.value();
  check(texts_valid(got));
  check(sizes_valid(got));
  const std::string object = as_object(got);
  const std::string array = as_array(got);
  for (const std::string& form : {object, array}) {
    const json::ReadResult<R> back = read(form);
    check(back.ok());
    check(as_object(back.value()) == object);
  }
  // Reading ended with the record; nothing after it is looked at.
  const std::string longer = std::string(body) + "\xFF,]}\"";
  const json::ReadResult<R> again = read(longer);
  check(again.ok());
  check(as_object(again.value()) == object);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  check_reader<ProfileReq>(k_profile, dashboard::deserialize_profile_req, body);
  check_reader<DeepReq>(k_deep, dashboard::deserialize_deep_req, body);
  check_reader<ApplyReq>(k_apply, dashboard::deserialize_apply_req, body);
  return 0;
}
