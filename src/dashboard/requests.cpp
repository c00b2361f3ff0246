#include "dashboard/requests.hpp"

namespace kelvane::dashboard {

json::ReadResult<ProfileReq> deserialize_profile_req(std::string_view body) {
  return json::read<ProfileReq>(body, json::Mode::Request);
}

json::ReadResult<DeepReq> deserialize_deep_req(std::string_view body) {
  return json::read<DeepReq>(body, json::Mode::Request);
}

json::ReadResult<ApplyReq> deserialize_apply_req(std::string_view body) {
  return json::read<ApplyReq>(body, json::Mode::Request);
}

bool read_context_size(json::Reader& r, std::uint32_t& out) {
  if (!r.read_u32(out)) return false;
  // A context of no tokens holds no prompt: no model server run can use it.
  if (out == 0) return r.data_error("invalid value: integer `0`, expected a nonzero u32");
  return true;
}

bool read_context_ladder(json::Reader& r, std::optional<std::vector<std::uint32_t>>& out) {
  bool was_null = false;
  if (!r.read_null_or(was_null)) return false;
  if (was_null) {
    out.reset();  // the job builds the ladder
    return true;
  }
  std::vector<std::uint32_t>& sizes = out.emplace();
  if (!json::read_list(r, sizes, &read_context_size)) return false;
  // A sweep of no sizes measures nothing; "no ladder" is said with null.
  if (sizes.empty()) return r.data_error("invalid length 0, expected at least one context size");
  return true;
}

http::BodyRejection body_rejection(const json::ReadError& error) {
  http::BodyRejection r;
  r.kind = error.error_class == json::ErrorClass::Syntax ? http::BodyRejection::Kind::Malformed
                                                         : http::BodyRejection::Kind::Mismatch;
  r.text = error.text();
  return r;
}

}  // namespace kelvane::dashboard
