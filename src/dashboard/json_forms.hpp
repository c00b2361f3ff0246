#pragma once
// How the dashboard's replies encode profiling, A/B and apply results as
// JSON. Each JSON key is the record's field name; an absent optional is null
// (the key stays), and a NaN or infinite float is written as null by the
// writer. None of them can fail.

#include <vector>

#include "bench/bench.hpp"
#include "deep/deep.hpp"
#include "hardware/hardware.hpp"
#include "json/value.hpp"
#include "ollama/records.hpp"
#include "report/profile.hpp"
#include "report/report.hpp"

namespace kelvane::dashboard {

// {"flash_attention","model","needs_serving_layer","optimal_ctx"}
json::Value serialize_recommended_config(const report::RecommendedConfig& config);

// [{"detail","severity","title"}...]; the severity as its name ("Critical").
json::Value serialize_findings(const std::vector<report::Finding>& findings);

// {"backend","gpu_name","unified_memory","vram_bytes"}
json::Value serialize_hardware_info(const hardware::HardwareInfo& hw);

// {"prefill_prompt_tokens","prefill_tps","samples":[{"gen_tps","gpu_fraction","load_s","num_ctx"}...]}
json::Value serialize_sweep_result(const bench::SweepResult& sweep);

// {"family","native_ctx","params","quant","thinking","tools"}: the model's
// facts; native_ctx is the stated length in full, or null.
json::Value serialize_model_summary(const ollama::ShowResponse& show);

// The reply of a profile run that succeeded:
// {"bench","findings","hardware","model","recommendation"}.
json::Value serialize_profile_run(const report::ProfileRun& run);

// [{"gen_tps","gpu_fraction","kv_type","note","prefill_tps"}...]
json::Value serialize_kv_results(const std::vector<deep::KvResult>& rows);

}  // namespace kelvane::dashboard
