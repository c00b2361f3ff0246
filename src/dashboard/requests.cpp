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

http::BodyRejection body_rejection(const json::ReadError& error) {
  http::BodyRejection r;
  r.kind = error.error_class == json::ErrorClass::Syntax ? http::BodyRejection::Kind::Malformed
                                                         : http::BodyRejection::Kind::Mismatch;
  r.text = error.text();
  return r;
}

}  // namespace kelvane::dashboard
