#include "dashboard/routes.hpp"

#include <exception>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dashboard/jobs.hpp"
#include "dashboard/page.hpp"
#include "dashboard/reply.hpp"
#include "dashboard/requests.hpp"

namespace kelvane::dashboard {
namespace {

using http::BodyRejection;
using http::ServerResponse;
using Started = std::variant<Task<ServerResponse>, BodyRejection>;

// Anything unexpected inside a job becomes its error reply, so an exception
// never leaves the dashboard.
Task<ServerResponse> guarded(Task<ServerResponse> job) {
  try {
    co_return co_await std::move(job);
  } catch (const std::exception& e) {
    co_return error_reply(e.what());
  } catch (...) {
    co_return error_reply("unexpected failure");
  }
}

Task<ServerResponse> page() { co_return index_handler(); }

// The POST routes: the body becomes the route's record, or the framework's
// rejection, before the job is started. Each job gets its state and record
// by value, so nothing refers back into a route's lambda once it runs.
Started start_profile(const StateHandle& state, std::string_view body) {
  auto req = deserialize_profile_req(body);
  if (!req) return body_rejection(req.error());
  return guarded(profile_handler(state, std::move(req).value()));
}

Started start_deep(const StateHandle& state, std::string_view body) {
  auto req = deserialize_deep_req(body);
  if (!req) return body_rejection(req.error());
  return guarded(deep_handler(state, std::move(req).value()));
}

Started start_apply(std::string_view body) {
  auto req = deserialize_apply_req(body);
  if (!req) return body_rejection(req.error());
  return guarded(apply_handler(std::move(req).value()));
}

}  // namespace

ServerResponse index_handler() {
  ServerResponse res;
  res.content_type = "text/html; charset=utf-8";
  // No other site may show the page in a frame of its own: laid under a
  // decoy, its buttons would take clicks meant for something else.
  res.headers.emplace_back("X-Frame-Options", "DENY");
  res.headers.emplace_back("Content-Security-Policy", "frame-ancestors 'none'");
  // Sent from the constant itself: no copy per request.
  res.constant_body = DASHBOARD_HTML;
  return res;
}

std::shared_ptr<const http::Router> dashboard_router(StateHandle state) {
  using http::get_route;
  using http::post_json_route;
  std::vector<http::Route> routes;
  routes.push_back(get_route("/",                  [] { return page(); }));
  routes.push_back(get_route("/api/models",        [state] { return guarded(models_handler(state)); }));
  routes.push_back(get_route("/api/proxy",         [] { return guarded(proxy_health_handler()); }));
  routes.push_back(post_json_route("/api/profile", [state](std::string body) { return start_profile(state, body); }));
  routes.push_back(post_json_route("/api/deep",    [state](std::string body) { return start_deep(state, body); }));
  routes.push_back(post_json_route("/api/apply",   [](std::string body) { return start_apply(body); }));
  return std::make_shared<const http::Router>(std::move(routes));
}

}  // namespace kelvane::dashboard
