#include "dashboard/routes.hpp"

#include <exception>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dashboard/job_queue.hpp"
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

// Runs a measuring job once the jobs that came before it are done. The turn
// is let go when the job ends, however it ends.
Task<ServerResponse> in_turn(std::shared_ptr<JobQueue> queue, Task<ServerResponse> job) {
  JobQueue::Turn turn = co_await queue->wait_turn();
  co_return co_await std::move(job);
}

Task<ServerResponse> page() { co_return index_handler(); }

// The POST routes: the body becomes the route's record, or the framework's
// rejection, before the job is started. Each job gets its state and record
// by value, so nothing refers back into a route's lambda once it runs.
// A refused body is answered at once; only a job that will run waits for
// its turn.
Started start_profile(const std::shared_ptr<JobQueue>& queue, const StateHandle& state, std::string_view body) {
  auto req = deserialize_profile_req(body);
  if (!req) return body_rejection(req.error());
  Task<ServerResponse> job = profile_handler(state, std::move(req).value());
  return guarded(in_turn(queue, std::move(job)));
}

Started start_deep(const std::shared_ptr<JobQueue>& queue, const StateHandle& state, std::string_view body) {
  auto req = deserialize_deep_req(body);
  if (!req) return body_rejection(req.error());
  Task<ServerResponse> job = deep_handler(state, std::move(req).value());
  return guarded(in_turn(queue, std::move(job)));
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
  // The profile and the A/B measure the model server and take turns with
  // each other; the model list, the proxy probe and apply measure nothing
  // and never wait.
  auto measuring = std::make_shared<JobQueue>();
  std::vector<http::Route> routes;
  routes.push_back(get_route("/",                  [] { return page(); }));
  routes.push_back(get_route("/api/models",        [state] { return guarded(models_handler(state)); }));
  routes.push_back(get_route("/api/proxy",         [] { return guarded(proxy_health_handler()); }));
  routes.push_back(post_json_route("/api/profile", [measuring, state](std::string body) { return start_profile(measuring, state, body); }));
  routes.push_back(post_json_route("/api/deep",    [measuring, state](std::string body) { return start_deep(measuring, state, body); }));
  routes.push_back(post_json_route("/api/apply",   [](std::string body) { return start_apply(body); }));
  return std::make_shared<const http::Router>(std::move(routes));
}

}  // namespace kelvane::dashboard
