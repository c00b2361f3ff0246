/*
 * Builds both reply forms on one helper that sets the status, the JSON content type and the
 * written body. A failure is always sent with status 502 and a success with status 200.
 */
#include "dashboard/reply.hpp"

#include <utility>

#include "json/writer.hpp"

namespace kelvane::dashboard {
namespace {

http::ServerResponse json_response(unsigned status, const json::Value& document) {
  http::ServerResponse res;
  res.status = status;
  res.content_type = "application/json";
  res.body = json::write(document);
  return res;
}

}  // namespace

http::ServerResponse error_reply(std::string message) {
  json::Object doc;
  doc.emplace("error", json::Value(std::move(message)));
  return json_response(502, json::Value(std::move(doc)));
}

http::ServerResponse json_reply(const json::Value& document) { return json_response(200, document); }

}  // namespace kelvane::dashboard
