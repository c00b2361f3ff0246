// POST /api/deep: the KV-cache A/B for one model at one context size.
#include <utility>

#include "dashboard/jobs.hpp"
#include "dashboard/json_forms.hpp"
#include "dashboard/reply.hpp"
#include "deep/deep.hpp"

namespace kelvane::dashboard {

Task<http::ServerResponse> deep_handler(StateHandle state, DeepReq req) {
  // The job, not the reader, fills in the default pair, and only when the
  // list is missing: a list that is there, empty or not, is taken as sent.
  std::vector<std::string> kv_types = req.kv_types ? std::move(*req.kv_types) : deep::default_kv_types();
  // The A/B builds its own client per KV-cache type from the text as entered.
  auto result = co_await deep::run_deep_ab(state->base_url, req.model, req.num_ctx, std::move(kv_types),
                                           req.gen_tokens);
  if (!result) co_return error_reply(std::move(result).error());

  const deep::DeepResult& ab = *result;
  json::Object doc;
  doc.emplace("best", ab.best);
  // `best` names no row when none was measured (or there are none).
  doc.emplace("best_kv", ab.best < ab.samples.size() ? json::Value(ab.samples[ab.best].kv_type) : json::Value());
  doc.emplace("num_ctx", req.num_ctx);
  doc.emplace("samples", serialize_kv_results(ab.samples));
  co_return json_reply(json::Value(std::move(doc)));
}

}  // namespace kelvane::dashboard
