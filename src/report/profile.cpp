/*
 * Runs one profile as a coroutine and keeps every result in a single ProfileRun: show the model,
 * probe the hardware, settle the ladder, sweep it, build the report. A failing step stores its
 * step and error text in failure and returns at once, so the later fields keep their defaults.
 */
#include "report/profile.hpp"

#include <utility>

#include "ollama/lookup.hpp"

namespace kelvane::report {

Task<ProfileRun> run_profile(ollama::OllamaClient client, std::string model,
                             std::optional<std::vector<std::uint32_t>> ctx, std::uint32_t gen_tokens,
                             BeforeSweep before_sweep) {
  ProfileRun run;
  run.model = std::move(model);

  Result<ollama::ShowResponse> show = co_await ollama::show(client, run.model);
  if (!show) {
    run.failure = ProfileFailure{ProfileStep::Show, std::move(show).error()};
    co_return run;
  }
  run.show = std::move(*show);

  run.hardware = co_await hardware::probe_hardware();

  run.ladder_native = bench::ladder_native(run.show);
  // A caller's ladder skips the emptiness check below, so even an empty list reaches the sweep.
  if (ctx) {
    run.ladder = std::move(*ctx);
  } else {
    run.ladder = bench::context_ladder(run.ladder_native);
    // Only a stated length whose low 32 bits are all zero leaves no rung.
    // A sweep of nothing would still end in a report that claims a fit.
    if (run.ladder.empty()) {
      const std::uint64_t stated = ollama::native_context_length(run.show).value_or(0);
      run.failure = ProfileFailure{ProfileStep::Ladder, bench::empty_ladder_text(run.model, stated, k_ctx_option)};
      co_return run;
    }
  }
  if (before_sweep) before_sweep(run.ladder, run.ladder_native);

  // A copy, since run_bench takes the ladder by value and run.ladder must stay in the record.
  std::vector<std::uint32_t> ladder = run.ladder;
  Result<bench::SweepResult> sweep = co_await bench::run_bench(client, run.model, std::move(ladder), gen_tokens);
  if (!sweep) {
    run.failure = ProfileFailure{ProfileStep::Bench, std::move(sweep).error()};
    co_return run;
  }
  run.sweep = std::move(*sweep);

  run.report = build_report(run.model, run.show, run.hardware, run.sweep);
  co_return run;
}

}  // namespace kelvane::report
