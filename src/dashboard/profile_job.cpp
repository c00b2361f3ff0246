// POST /api/profile: the console's profile run without its console output,
// its KV-cache A/B and its Modelfile, answered as one JSON document.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <utility>

#include "bench/bench.hpp"
#include "dashboard/jobs.hpp"
#include "dashboard/json_forms.hpp"
#include "dashboard/reply.hpp"
#include "hardware/hardware.hpp"
#include "ollama/client.hpp"
#include "ollama/lookup.hpp"
#include "report/report.hpp"

namespace kelvane::dashboard {
namespace {

constexpr std::uint32_t k_fallback_native_ctx = 32768;

bool has_capability(const ollama::ShowResponse& show, std::string_view name) {
  return std::find(show.capabilities.begin(), show.capabilities.end(), name) != show.capabilities.end();
}

json::Value model_summary(const ollama::ShowResponse& show) {
  const std::optional<std::uint64_t> native = ollama::native_context_length(show);
  json::Object o;
  o.emplace("family", show.details.family);
  o.emplace("native_ctx", native ? json::Value(*native) : json::Value());
  o.emplace("params", show.details.parameter_size);
  o.emplace("quant", show.details.quantization_level);
  o.emplace("thinking", has_capability(show, "thinking"));
  o.emplace("tools", has_capability(show, "tools"));
  return json::Value(std::move(o));
}

}  // namespace

Task<http::ServerResponse> profile_handler(StateHandle state, ProfileReq req) {
  auto client = ollama::ollama_client_new(state->base_url);
  if (!client) co_return error_reply(std::move(client).error());

  // The model's facts; a tag the server does not know ends the job here.
  auto show = co_await ollama::show(*client, req.model);
  if (!show) co_return error_reply(std::move(show).error());

  // Never fails: what cannot be learnt stays absent.
  const hardware::HardwareInfo hw = co_await hardware::probe_hardware();

  // The ladder works on the low 32 bits of the native length.
  const std::optional<std::uint64_t> native = ollama::native_context_length(*show);
  const std::uint32_t native_ctx = native ? static_cast<std::uint32_t>(*native) : k_fallback_native_ctx;
  // A ladder in the request is taken exactly as given, even an empty one.
  std::vector<std::uint32_t> ladder = req.ctx ? std::move(*req.ctx) : bench::context_ladder(native_ctx);

  auto sweep = co_await bench::run_bench(*client, req.model, std::move(ladder), req.gen_tokens);
  if (!sweep) co_return error_reply(std::move(sweep).error());

  const report::Report report = report::build_report(req.model, *show, hw, *sweep);

  json::Object doc;
  doc.emplace("bench", serialize_sweep_result(*sweep));
  doc.emplace("findings", serialize_findings(report.findings));
  doc.emplace("hardware", serialize_hardware_info(hw));
  doc.emplace("model", model_summary(*show));
  doc.emplace("recommendation", serialize_recommended_config(report.recommendation));
  co_return json_reply(json::Value(std::move(doc)));
}

}  // namespace kelvane::dashboard
