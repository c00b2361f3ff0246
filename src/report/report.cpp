/*
 * Builds a Report from one sweep. choose_optimal_ctx picks the recommended size first, because the
 * placement and truncation findings quote it. Findings are appended in a fixed order: placement,
 * truncation, reasoning, speed, backend, unified memory. Placement and speed are always present;
 * the rest depend on show and hardware. The same size goes into the recommendation, and the
 * helpers at the end produce the Modelfile text and the tuned name.
 */
#include "report/report.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "ollama/lookup.hpp"

namespace kelvane::report {
namespace {

constexpr std::uint32_t k_fallback_ctx = 2048;
// Ollama's own default window is about 4k; anything advertised above this is
// clipped when a client does not send num_ctx.
constexpr std::uint32_t k_truncation_floor = 8192;

// Picks the largest size that ran fully on GPU; with none, the smallest size tried; with no
// samples, 2048. Example: if 4096 and 8192 fit and 16384 spilled, the result is 8192. If only 8192
// and 4096 were swept and both spilled, the result is 4096.
std::uint32_t choose_optimal_ctx(const std::vector<bench::SweepSample>& samples) {
  const std::vector<std::uint32_t> fits = fully_on_gpu_contexts(samples);
  if (!fits.empty()) return *std::max_element(fits.begin(), fits.end());
  if (samples.empty()) return k_fallback_ctx;
  std::uint32_t smallest = samples.front().num_ctx;
  for (const auto& s : samples) smallest = std::min(smallest, s.num_ctx);
  return smallest;
}

Finding placement_finding(const std::vector<bench::SweepSample>& samples, std::uint32_t optimal_ctx) {
  for (const auto& s : samples) {
    // Samples are read in sweep order, and a caller's ladder may come in any order, so the warning
    // names the first spilling sample, not the smallest size that spilled.
    if (s.gpu_fraction < bench::FULL_GPU_THRESHOLD) {  // false for NaN
      // With no size that fit, optimal_ctx is only the smallest size tried:
      // advising it as one that stays on the GPU would contradict the table.
      const bool some_fit = !fully_on_gpu_contexts(samples).empty();
      const std::string advice = some_fit
                                     ? fmt::format("Keep the context at or below {} to stay 100% on GPU.", optimal_ctx)
                                     : std::string("No swept context stayed 100% on GPU.");
      return Finding{
          Severity::Warn,
          fmt::format("VRAM ceiling near {} tokens", s.num_ctx),
          fmt::format("At num_ctx={} the model spilled to CPU ({:.0f}% on GPU), which sharply cuts speed. {}",
                      s.num_ctx, s.gpu_fraction * 100.0, advice),
      };
    }
  }
  // Also reached when there are no samples, or when every fraction is at or above the threshold or
  // NaN.
  return Finding{Severity::Good, "Fits fully on GPU across all tested contexts",
                 fmt::format("Every swept context up to {} stayed 100% on GPU.", optimal_ctx)};
}

double best_gen_tps(const std::vector<bench::SweepSample>& samples) {
  double best = 0.0;
  for (const auto& s : samples) {
    // NaN speeds are skipped, so the result is 0 when no sample has a number.
    if (!std::isnan(s.gen_tps)) best = std::max(best, s.gen_tps);
  }
  return best;
}

}  // namespace

std::string_view severity_name(Severity s) {
  switch (s) {
    case Severity::Good: return "Good";
    case Severity::Info: return "Info";
    case Severity::Warn: return "Warn";
    case Severity::Critical: return "Critical";
  }
  // Reached only for a value outside the four enumerators.
  return "Info";
}

bool has_capability(const ollama::ShowResponse& show, std::string_view name) {
  return std::find(show.capabilities.begin(), show.capabilities.end(), name) != show.capabilities.end();
}

std::vector<std::uint32_t> fully_on_gpu_contexts(const std::vector<bench::SweepSample>& samples) {
  std::vector<std::uint32_t> out;
  for (const auto& s : samples) {
    if (bench::fully_on_gpu(s.gpu_fraction)) out.push_back(s.num_ctx);
  }
  return out;
}

Report build_report(std::string_view model, const ollama::ShowResponse& show, const hardware::HardwareInfo& hw,
                    const bench::SweepResult& sweep) {
  Report report;
  const std::uint32_t optimal_ctx = choose_optimal_ctx(sweep.samples);
  auto& findings = report.findings;

  findings.push_back(placement_finding(sweep.samples, optimal_ctx));

  // The cast keeps only the low 32 bits of the stated length for the comparison, while the text
  // prints the full value.
  if (const auto native = ollama::native_context_length(show);
      native && static_cast<std::uint32_t>(*native) > k_truncation_floor) {
    findings.push_back(Finding{
        Severity::Warn, "Default context silently truncates",
        fmt::format("Model advertises {} tokens, but Ollama's default (~4k when the client omits num_ctx) clips "
                    "longer conversations before the model sees them \u2014 this reads as 'incoherence'. Bake "
                    "num_ctx={}.",
                    *native, optimal_ctx)});
  }

  const bool thinking = has_capability(show, "thinking");
  // The same flag sets needs_serving_layer in the recommendation.
  if (thinking) {
    findings.push_back(Finding{
        Severity::Critical, "Reasoning model \u2014 needs think control",
        "This model 'thinks' before answering. Via Ollama's OpenAI-compat endpoint (used by agentmux) `think:false` "
        "is ignored, so it can burn the whole token budget reasoning and return empty content. Front it with a "
        "serving layer that calls native /api/chat with think control (e.g. thinkgate)."});
  }

  findings.push_back(Finding{
      Severity::Info,
      fmt::format("Generation ~{:.0f} tok/s, prefill ~{:.0f} tok/s", best_gen_tps(sweep.samples), sweep.prefill_tps),
      fmt::format("Prefill measured over {} prompt tokens. On a bandwidth-bound GPU, generation speed is set by "
                  "reading the weights each token \u2014 custom kernels won't move this much; the real levers are a "
                  "smaller quant, or speculative decoding.",
                  sweep.prefill_prompt_tokens)});

  if (hw.backend) {
    findings.push_back(Finding{Severity::Info, fmt::format("Compute backend: {}", *hw.backend),
                               "This is the backend Ollama actually selected (not merely what's installed)."});
  }

  if (hw.unified_memory) {
    findings.push_back(Finding{
        Severity::Info, "Unified memory \u2014 spill rules don't apply",
        "GPU and system RAM share one pool on this machine, so the discrete-VRAM 'spill to CPU' cliff doesn't "
        "exist; very large contexts still slow prefill and generation, so the measured sweet spot above stands."});
  }

  report.recommendation = RecommendedConfig{optimal_ctx, true, thinking, std::string(model)};
  return report;
}

std::string modelfile_text(std::string_view model, std::uint32_t num_ctx) {
  // This is the exact text the Modelfile gets; with "qwen3.5:9b" and 8192 it is two lines, FROM
  // and PARAMETER, each ending in a newline.
  return fmt::format("FROM {}\nPARAMETER num_ctx {}\n", model, num_ctx);
}

std::string tuned_model_name(std::string_view model) {
  // find gives npos when there is no colon, and substr then keeps the whole tag: "qwen3.5:9b"
  // gives "qwen3.5-tuned", "a:b:c" gives "a-tuned", "llama3" gives "llama3-tuned".
  return fmt::format("{}-tuned", model.substr(0, model.find(':')));
}

}  // namespace kelvane::report
