/*
 * Turns the profile run's records and the KV-cache A/B rows into json::Value trees for the
 * dashboard's replies; nothing here writes text. Each serializer fills a json::Object by field
 * name or a json::Array of such objects, and serialize_profile_run nests five of them under one
 * document. Optional fields pass through two small helpers, so an empty one still gets its key.
 */
#include "dashboard/json_forms.hpp"

#include <cstdint>
#include <optional>
#include <string>

#include "ollama/lookup.hpp"

namespace kelvane::dashboard {
namespace {

// An empty optional gives a default-constructed Value, which stands for null here; a present one
// becomes a string Value.
json::Value optional_text(const std::optional<std::string>& v) { return v ? json::Value(*v) : json::Value(); }

// The same for counts such as vram_bytes and native_ctx, kept as unsigned 64-bit numbers.
json::Value optional_count(const std::optional<std::uint64_t>& v) { return v ? json::Value(*v) : json::Value(); }

// One sweep sample as an object; used only inside serialize_sweep_result.
json::Value sample_form(const bench::SweepSample& s) {
  json::Object o;
  o.emplace("gen_tps", s.gen_tps);
  o.emplace("gpu_fraction", s.gpu_fraction);
  o.emplace("load_s", s.load_s);
  o.emplace("num_ctx", s.num_ctx);
  return json::Value(std::move(o));
}

}  // namespace

json::Value serialize_recommended_config(const report::RecommendedConfig& config) {
  json::Object o;
  o.emplace("flash_attention", config.flash_attention);
  o.emplace("model", config.model);
  o.emplace("needs_serving_layer", config.needs_serving_layer);
  o.emplace("optimal_ctx", config.optimal_ctx);
  return json::Value(std::move(o));
}

json::Value serialize_findings(const std::vector<report::Finding>& findings) {
  json::Array a;
  // An empty list gives an empty array, not null, and the findings keep their order.
  a.reserve(findings.size());
  for (const report::Finding& f : findings) {
    json::Object o;
    o.emplace("detail", f.detail);
    o.emplace("severity", report::severity_name(f.severity));
    o.emplace("title", f.title);
    a.emplace_back(std::move(o));
  }
  return json::Value(std::move(a));
}

json::Value serialize_hardware_info(const hardware::HardwareInfo& hw) {
  json::Object o;
  o.emplace("backend", optional_text(hw.backend));
  o.emplace("gpu_name", optional_text(hw.gpu_name));
  o.emplace("unified_memory", hw.unified_memory);
  o.emplace("vram_bytes", optional_count(hw.vram_bytes));
  return json::Value(std::move(o));
}

json::Value serialize_sweep_result(const bench::SweepResult& sweep) {
  json::Array samples;
  samples.reserve(sweep.samples.size());
  // Samples stay in the sweep's order, one object each.
  for (const bench::SweepSample& s : sweep.samples) samples.push_back(sample_form(s));
  json::Object o;
  o.emplace("prefill_prompt_tokens", sweep.prefill_prompt_tokens);
  o.emplace("prefill_tps", sweep.prefill_tps);
  o.emplace("samples", json::Value(std::move(samples)));
  return json::Value(std::move(o));
}

json::Value serialize_model_summary(const ollama::ShowResponse& show) {
  // When native_context_length gives no value, native_ctx is written as null rather than 0.
  const std::optional<std::uint64_t> native = ollama::native_context_length(show);
  json::Object o;
  o.emplace("family", show.details.family);
  o.emplace("native_ctx", optional_count(native));
  o.emplace("params", show.details.parameter_size);
  o.emplace("quant", show.details.quantization_level);
  // Each capability is a boolean tested by name, so a model with neither shows both as false.
  o.emplace("thinking", report::has_capability(show, "thinking"));
  o.emplace("tools", report::has_capability(show, "tools"));
  return json::Value(std::move(o));
}

json::Value serialize_profile_run(const report::ProfileRun& run) {
  json::Object doc;
  // profile_handler calls this only once run.failure is empty; a failed run is answered by
  // error_reply instead.
  doc.emplace("bench", serialize_sweep_result(run.sweep));
  doc.emplace("findings", serialize_findings(run.report.findings));
  doc.emplace("hardware", serialize_hardware_info(run.hardware));
  doc.emplace("model", serialize_model_summary(run.show));
  doc.emplace("recommendation", serialize_recommended_config(run.report.recommendation));
  return json::Value(std::move(doc));
}

json::Value serialize_kv_results(const std::vector<deep::KvResult>& rows) {
  json::Array a;
  a.reserve(rows.size());
  for (const deep::KvResult& r : rows) {
    json::Object o;
    o.emplace("gen_tps", r.gen_tps);
    o.emplace("gpu_fraction", r.gpu_fraction);
    o.emplace("kv_type", r.kv_type);
    // Null when both samples succeeded; otherwise it holds the generation failure, or else the
    // prefill failure.
    o.emplace("note", optional_text(r.note));
    o.emplace("prefill_tps", r.prefill_tps);
    a.emplace_back(std::move(o));
  }
  return json::Value(std::move(a));
}

}  // namespace kelvane::dashboard
