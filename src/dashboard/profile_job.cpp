// POST /api/profile: the console's profile run without its console output,
// its KV-cache A/B and its Modelfile, answered as one JSON document.
#include <utility>

#include "dashboard/jobs.hpp"
#include "dashboard/json_forms.hpp"
#include "dashboard/reply.hpp"
#include "ollama/client.hpp"
#include "report/profile.hpp"

namespace kelvane::dashboard {

Task<http::ServerResponse> profile_handler(StateHandle state, ProfileReq req) {
  auto client = ollama::ollama_client_new(state->base_url);
  if (!client) co_return error_reply(std::move(client).error());

  // A ladder in the request is taken exactly as given, even an empty one. The
  // run prints nothing, and its failure texts are answered unchanged.
  report::BeforeSweep no_progress;
  report::ProfileRun run =
      co_await report::run_profile(*client, std::move(req.model), std::move(req.ctx), req.gen_tokens,
                                   std::move(no_progress));
  if (run.failure) co_return error_reply(std::move(run.failure->text));
  co_return json_reply(serialize_profile_run(run));
}

}  // namespace kelvane::dashboard
