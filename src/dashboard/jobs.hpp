#pragma once
// The dashboard's handlers, one per route. Every job answers its JSON
// document with status 200, or error_reply (502) with the failing step's
// text unchanged; none of them keeps anything between requests.

#include <string>
#include <vector>

#include "base/task.hpp"
#include "dashboard/requests.hpp"
#include "dashboard/state.hpp"
#include "http/server.hpp"
#include "json/value.hpp"
#include "ollama/records.hpp"

namespace kelvane::dashboard {

// GET /: the page, the same bytes every time.
http::ServerResponse index_handler();

// GET /api/models: {"models":[{"name","size_gb"}...]} from the model server's list.
Task<http::ServerResponse> models_handler(StateHandle state);

// GET /api/proxy: {"healthy": bool}; never fails.
Task<http::ServerResponse> proxy_health_handler();

// POST /api/profile: {"bench","findings","hardware","model","recommendation"}.
Task<http::ServerResponse> profile_handler(StateHandle state, ProfileReq req);

// POST /api/deep: {"best","best_kv","num_ctx","samples"}. Restarts the model server.
Task<http::ServerResponse> deep_handler(StateHandle state, DeepReq req);

// POST /api/apply: {"steps","tuned_model"}. Uses no state.
Task<http::ServerResponse> apply_handler(ApplyReq req);

// One {"name","size_gb"} object per model, in list order; size_gb is bytes / 1e9.
std::vector<json::Value> model_to_json_entry(const std::vector<ollama::TagModel>& models);

// The address the serving-proxy probe asks.
inline constexpr const char* k_proxy_health_url = "http://127.0.0.1:3457/health";

// True when `url` answers a 2xx status within 2 seconds; any other outcome is
// false. The body is never read.
Task<bool> probe_health(std::string url);

}  // namespace kelvane::dashboard
