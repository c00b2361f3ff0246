/*
 * Builds the context ladder from a model's stated length and runs the sweep over it. run_bench
 * chats once per rung and reads the VRAM share from the running-model list while the model stays
 * loaded at that size. It then times one long prompt at the largest rung, capped at
 * PREFILL_CTX_CAP. A failed chat ends the sweep with an error, while a failed placement read only
 * gives a share of 0.0.
 */
#include "bench/bench.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "ollama/lookup.hpp"

namespace kelvane::bench {
namespace {

// Used when the ladder is empty, where max_element would return end(), which cannot be
// dereferenced.
constexpr std::uint32_t k_prefill_ctx_empty_ladder = 8192;

std::uint32_t prefill_context(const std::vector<std::uint32_t>& ladder) {
  if (ladder.empty()) return k_prefill_ctx_empty_ladder;
  // For {2048, 8192, 32768} this gives 16384; for {2048} it gives 2048.
  return std::min(*std::max_element(ladder.begin(), ladder.end()), PREFILL_CTX_CAP);
}

}  // namespace

std::string prefill_prompt() {
  std::string prompt;
  prompt.reserve(PREFILL_SENTENCE.size() * PREFILL_REPEATS);
  for (std::size_t i = 0; i < PREFILL_REPEATS; ++i) prompt.append(PREFILL_SENTENCE);
  return prompt;
}

bool fully_on_gpu(double gpu_fraction) { return gpu_fraction >= FULL_GPU_THRESHOLD; }

std::uint32_t ladder_native(const ollama::ShowResponse& show) {
  const std::optional<std::uint64_t> stated = ollama::native_context_length(show);
  // The cast keeps the low 32 bits: a stated 4294967298 becomes 2.
  return stated ? static_cast<std::uint32_t>(*stated) : FALLBACK_NATIVE_CTX;
}

std::vector<std::uint32_t> ladder_up_to_native(std::uint32_t native) {
  std::vector<std::uint32_t> out;
  for (std::uint32_t rung : LADDER_RUNGS) {
    if (rung <= native) out.push_back(rung);
  }
  return out;
}

std::vector<std::uint32_t> context_ladder(std::uint32_t native) {
  std::vector<std::uint32_t> out = ladder_up_to_native(native);
  // Native 40000 gives 2048 through 32768 and then 40000; native 32768 adds nothing; native 1000
  // gives just {1000}.
  if (native != 0 && (out.empty() || out.back() != native)) out.push_back(native);
  return out;
}

std::string empty_ladder_text(std::string_view model_shown, std::uint64_t stated, std::string_view option) {
  return fmt::format("no context size to sweep: model '{}' states a native context of {} (pass {})", model_shown,
                     stated, option);
}

double tokens_per_second(std::uint64_t tokens, std::uint64_t duration_ns) {
  if (duration_ns == 0) return 0.0;
  // 50 tokens over 2,500,000,000 ns gives 20.0 per second.
  return static_cast<double>(tokens) / (static_cast<double>(duration_ns) / 1e9);
}

Task<double> gpu_fraction_from_ps(ollama::OllamaClient client, std::string model) {
  Result<ollama::PsResponse> running = co_await ollama::ps(client);
  if (!running) co_return 0.0;
  const auto entry = ollama::find_running_model(std::move(running->models), model);
  // Checking size first keeps the division below from dividing by zero.
  if (!entry || entry->size == 0) co_return 0.0;
  co_return std::min(1.0, static_cast<double>(entry->size_vram) / static_cast<double>(entry->size));
}

Task<Result<SweepResult>> run_bench(ollama::OllamaClient client, std::string model, std::vector<std::uint32_t> ladder,
                                    std::uint32_t gen_tokens) {
  SweepResult result;
  for (std::uint32_t num_ctx : ladder) {
    // A new num_ctx forces the server to reload the model with it.
    Result<ollama::ChatResponse> gen =
        co_await ollama::chat(client, model, std::string(GEN_PROMPT), num_ctx, gen_tokens);
    if (!gen) co_return fail(fmt::format("chat @ ctx {}: {}", num_ctx, gen.error()));
    // Placement is read after the reply, while the model sits loaded at this size.
    const double share = co_await gpu_fraction_from_ps(client, model);
    // load_duration arrives in nanoseconds and is stored in seconds.
    result.samples.push_back(SweepSample{num_ctx, share, tokens_per_second(gen->eval_count, gen->eval_duration),
                                         static_cast<double>(gen->load_duration) / 1e9});
  }

  Result<ollama::ChatResponse> prefill =
      co_await ollama::chat(client, model, prefill_prompt(), prefill_context(ladder), PREFILL_PREDICT);
  if (!prefill) co_return fail(fmt::format("prefill sample: {}", prefill.error()));
  // Only prompt evaluation counts toward this rate, not the tokens generated after it.
  result.prefill_tps = tokens_per_second(prefill->prompt_eval_count, prefill->prompt_eval_duration);
  result.prefill_prompt_tokens = prefill->prompt_eval_count;
  co_return result;
}

}  // namespace kelvane::bench
