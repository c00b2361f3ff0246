// The route table and the fixed answers that belong to no handler.
#include <string_view>

#include "http/server.hpp"

namespace kelvane::http {

Route get_route(std::string path, GetHandler handler) {
  Route r;
  r.method = Route::Method::Get;
  r.path = std::move(path);
  r.on_get = std::move(handler);
  return r;
}

Route post_json_route(std::string path, JsonBodyHandler handler) {
  Route r;
  r.method = Route::Method::Post;
  r.path = std::move(path);
  r.on_post = std::move(handler);
  return r;
}

const Route* Router::find(std::string_view path) const {
  for (const Route& r : routes_) {
    // Only the path is compared, exactly and with case; the method is not checked here. The first
    // route in table order with that path is returned.
    if (r.path == path) return &r;
  }
  return nullptr;
}

ServerResponse body_rejection_response(const BodyRejection& rejection) {
  ServerResponse res;
  // Malformed JSON gets 400, and any other rejection kind gets 422 with the deserialize text. The
  // rejection text is appended as it is.
  if (rejection.kind == BodyRejection::Kind::Malformed) {
    res.status = 400;
    res.body = "Failed to parse the request body as JSON: " + rejection.text;
  } else {
    res.status = 422;
    res.body = "Failed to deserialize the JSON body into the target type: " + rejection.text;
  }
  res.content_type = "text/plain; charset=utf-8";
  return res;
}

}  // namespace kelvane::http
