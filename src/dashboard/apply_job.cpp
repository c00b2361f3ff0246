// POST /api/apply: creates the tuned model and saves the server's environment
// settings so they outlive this run.
#include <utility>

#include "apply/apply.hpp"
#include "dashboard/jobs.hpp"
#include "dashboard/reply.hpp"

namespace kelvane::dashboard {

Task<http::ServerResponse> apply_handler(ApplyReq req) {
  apply::ApplyParams params;
  params.model = std::move(req.model);
  params.num_ctx = req.num_ctx;
  params.kv_type = std::move(req.kv_type);
  params.flash_attention = true;
  auto outcome = co_await apply::apply_tuned_model(std::move(params));
  if (!outcome) co_return error_reply(std::move(outcome).error());

  json::Array steps;
  for (std::string& step : outcome->steps) steps.emplace_back(std::move(step));
  json::Object doc;
  doc.emplace("steps", json::Value(std::move(steps)));
  doc.emplace("tuned_model", outcome->tuned_model);
  co_return json_reply(json::Value(std::move(doc)));
}

}  // namespace kelvane::dashboard
