#pragma once
// Request records for the dashboard's POST endpoints, read from the JSON
// body. A body may be an object (fields by key) or an array (fields in
// order). The readers check JSON kinds and number ranges, and refuse context
// sizes of 0 and an empty ladder; the handlers then use what was read
// without further checks.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/server.hpp"
#include "json/reader.hpp"
#include "json/record.hpp"

namespace kelvane::dashboard {

// POST /api/profile.
struct ProfileReq {
  std::string model;
  std::optional<std::vector<std::uint32_t>> ctx;  // none: the job builds the ladder
  std::uint32_t gen_tokens = 32;
};

// POST /api/deep.
struct DeepReq {
  std::string model;
  std::uint32_t num_ctx = 0;
  std::optional<std::vector<std::string>> kv_types;  // none: the job uses f16 and q8_0
  std::uint32_t gen_tokens = 32;
};

// POST /api/apply.
struct ApplyReq {
  std::string model;
  std::uint32_t num_ctx = 0;
  std::optional<std::string> kv_type;  // none: the server's stock KV-cache setting
};

// Text after the record is not examined. The error's class says whether the
// body was not well-formed JSON or did not fit the record; its path names the
// field being read ("num_ctx", "ctx[1]", "[2]").
json::ReadResult<ProfileReq> deserialize_profile_req(std::string_view body);
json::ReadResult<DeepReq> deserialize_deep_req(std::string_view body);
json::ReadResult<ApplyReq> deserialize_apply_req(std::string_view body);

// The framework's view of a reading error: 400 for a body that is not
// well-formed, 422 for one that does not fit, with the printed error.
http::BodyRejection body_rejection(const json::ReadError& error);

// The reading rules of the context-size fields: a size is a u32 other than 0
// ("invalid value: integer `0`, expected a nonzero u32"); a ladder is null
// (none) or a list of such sizes with at least one ("invalid length 0,
// expected at least one context size").
bool read_context_size(json::Reader& r, std::uint32_t& out);
bool read_context_ladder(json::Reader& r, std::optional<std::vector<std::uint32_t>>& out);

}  // namespace kelvane::dashboard

// Field tables, in declaration order (also the order of the array form).
template <>
struct kelvane::json::RecordTable<kelvane::dashboard::ProfileReq> {
  using R = kelvane::dashboard::ProfileReq;
  static constexpr auto value = table<R>("struct ProfileReq",  //
                                         field("model", &R::model, Presence::Required),
                                         field("ctx", &R::ctx, Presence::Optional,
                                               &kelvane::dashboard::read_context_ladder),
                                         field("gen_tokens", &R::gen_tokens));
};

template <>
struct kelvane::json::RecordTable<kelvane::dashboard::DeepReq> {
  using R = kelvane::dashboard::DeepReq;
  static constexpr auto value = table<R>("struct DeepReq",  //
                                         field("model", &R::model, Presence::Required),
                                         field("num_ctx", &R::num_ctx, Presence::Required,
                                               &kelvane::dashboard::read_context_size),
                                         field("kv_types", &R::kv_types, Presence::Optional),
                                         field("gen_tokens", &R::gen_tokens));
};

template <>
struct kelvane::json::RecordTable<kelvane::dashboard::ApplyReq> {
  using R = kelvane::dashboard::ApplyReq;
  static constexpr auto value = table<R>("struct ApplyReq",  //
                                         field("model", &R::model, Presence::Required),
                                         field("num_ctx", &R::num_ctx, Presence::Required,
                                               &kelvane::dashboard::read_context_size),
                                         field("kv_type", &R::kv_type, Presence::Optional));
};
