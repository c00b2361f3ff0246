#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

#include "apply/apply.hpp"
#include "base/text.hpp"
#include "bench/bench.hpp"
#include "main/fatal.hpp"
#include "main/flows.hpp"
#include "ollama/lookup.hpp"
#include "platform/console.hpp"
#include "report/report.hpp"

namespace kelvane {
namespace {

// A quick sweep: enough tokens to time generation, no more.
constexpr std::uint32_t k_quick_gen_tokens = 32;

// Picks the context size for apply by a quick sweep: the biggest one that ran
// entirely on the GPU, or the ladder's first rung when none did.
Task<std::uint32_t> resolve_num_ctx(ollama::OllamaClient client, std::string model) {
  // A model the server cannot describe still gets swept; the sweep reports
  // the real failure.
  Result<ollama::ShowResponse> show = co_await ollama::show(client, model);
  const std::uint32_t native = show ? bench::ladder_native(*show) : bench::FALLBACK_NATIVE_CTX;
  const std::vector<std::uint32_t> ladder = bench::context_ladder(native);
  platform::out(fmt::format("[kelvane] resolving optimal context via sweep [{}] ...\n", fmt::join(ladder, ", ")));
  if (ladder.empty()) {
    // Without a rung there is nothing to measure and nothing to fall back on.
    // Only a stated length whose low 32 bits are all zero gets here; the
    // message shows it whole.
    const std::uint64_t stated = show ? ollama::native_context_length(*show).value_or(0) : 0;
    fatal("error: " + bench::empty_ladder_text(console_text(model), stated, "--num-ctx"));
  }

  Result<bench::SweepResult> sweep = co_await bench::run_bench(client, model, ladder, k_quick_gen_tokens);
  if (!sweep) fatal(fmt::format("sweep failed: {}", console_lines(sweep.error())));

  std::optional<std::uint32_t> best;
  for (const auto& s : sweep->samples) {
    if (bench::fully_on_gpu(s.gpu_fraction)) best = std::max(best.value_or(0), s.num_ctx);
  }
  co_return best.value_or(ladder.front());
}

}  // namespace

Task<void> cmd_apply(ollama::OllamaClient client, cli::Apply apply) {
  std::uint32_t num_ctx = 0;
  if (apply.num_ctx) {
    num_ctx = *apply.num_ctx;
  } else {
    num_ctx = co_await resolve_num_ctx(client, apply.model);
  }

  platform::out(fmt::format("[kelvane] applying: {} -> {}, num_ctx {}\n", console_text(apply.model),
                            console_text(report::tuned_model_name(apply.model)), num_ctx));

  // Named first: g++ 12 copies an aggregate built inside a co_await's call
  // bit for bit into the callee's frame, and its strings are then freed twice.
  apply::ApplyParams params{apply.model, num_ctx, apply.kv_type, true};
  Result<apply::ApplyOutcome> outcome = co_await apply::apply_tuned_model(std::move(params));
  if (!outcome) fatal(fmt::format("apply failed: {}", console_lines(outcome.error())));

  platform::out(fmt::format("[kelvane] created '{}':\n", console_text(outcome->tuned_model)));
  for (const std::string& step : outcome->steps) platform::out(fmt::format("  - {}\n", console_text(step)));
}

}  // namespace kelvane
