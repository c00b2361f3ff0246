// GET /api/models and GET /api/proxy: the two read-only jobs.
#include <chrono>
#include <string>
#include <utility>

#include "dashboard/jobs.hpp"
#include "dashboard/reply.hpp"
#include "http/client.hpp"
#include "ollama/client.hpp"

namespace kelvane::dashboard {

std::vector<json::Value> model_to_json_entry(const std::vector<ollama::TagModel>& models) {
  std::vector<json::Value> out;
  out.reserve(models.size());
  for (const ollama::TagModel& m : models) {
    json::Object o;
    o.emplace("name", m.name);
    o.emplace("size_gb", static_cast<double>(m.size) / 1e9);
    out.emplace_back(std::move(o));
  }
  return out;
}

Task<http::ServerResponse> models_handler(StateHandle state) {
  // A client for this request alone: nothing is cached between requests.
  auto client = ollama::ollama_client_new(state->base_url);
  if (!client) co_return error_reply(std::move(client).error());
  auto tags = co_await ollama::list_models(std::move(*client));
  if (!tags) co_return error_reply(std::move(tags).error());
  json::Object doc;
  doc.emplace("models", json::Value(model_to_json_entry(tags->models)));
  co_return json_reply(json::Value(std::move(doc)));
}

Task<bool> probe_health(std::string url) {
  // A fresh client each poll, so no connection outlives one probe.
  auto client = http::Client::build(http::ClientConfig{std::chrono::milliseconds(2000)});
  if (!client) co_return false;
  const http::Reply reply = co_await client->get_status(std::move(url));
  const auto* response = std::get_if<http::Response>(&reply);
  co_return response && response->status >= 200 && response->status <= 299;
}

Task<http::ServerResponse> proxy_health_handler() {
  // Named, not built inside the co_await: g++ 12 mishandles class-type
  // temporaries in a co_await's call.
  std::string url = k_proxy_health_url;
  const bool healthy = co_await probe_health(std::move(url));
  json::Object doc;
  doc.emplace("healthy", healthy);
  co_return json_reply(json::Value(std::move(doc)));
}

}  // namespace kelvane::dashboard
