#include <fmt/format.h>
#include <fmt/ranges.h>

#include "apply/home.hpp"
#include "base/text.hpp"
#include "bench/bench.hpp"
#include "deep/deep.hpp"
#include "main/fatal.hpp"
#include "main/flows.hpp"
#include "main/printers.hpp"
#include "ollama/lookup.hpp"
#include "platform/console.hpp"
#include "report/profile.hpp"
#include "report/report.hpp"

namespace kelvane {
namespace {

// ["f16", "q8_0"]: each text in double quotes, with quotes and backslashes escaped.
std::string quoted_list(const std::vector<std::string>& items) {
  std::vector<std::string> parts;
  for (const std::string& item : items) {
    std::string q = "\"";
    for (char c : item) {
      if (c == '"' || c == '\\') q.push_back('\\');
      q.push_back(c);
    }
    parts.push_back(q + "\"");
  }
  return fmt::format("[{}]", fmt::join(parts, ", "));
}

// The two progress lines between the hardware probe and the sweep.
void print_ladder(const std::vector<std::uint32_t>& ladder, std::uint32_t native) {
  platform::out(fmt::format("[kelvane] context ladder: [{}]  (native max {})\n", fmt::join(ladder, ", "), native));
  platform::out("[kelvane] benchmarking (this loads the model at each size) ...\n");
}

}  // namespace

Task<void> cmd_profile(ollama::OllamaClient client, std::string ollama_text, cli::Profile profile) {
  const std::string& model = profile.model;
  // The A/B refuses a mistyped KV-cache type anyway; refused here, before the
  // server is contacted, the user does not wait through a sweep to learn it.
  if (profile.deep) {
    if (Status valid = deep::check_kv_types(profile.kv_types); !valid) fatal("error: " + console_text(valid.error()));
  }
  platform::out(fmt::format("[kelvane] probing hardware + model '{}' ...\n", console_text(model)));

  report::BeforeSweep progress = print_ladder;
  const report::ProfileRun run =
      co_await report::run_profile(client, model, profile.ctx, profile.gen_tokens, std::move(progress));
  if (run.failure) {
    const std::string cause = console_lines(run.failure->text);
    if (run.failure->step == report::ProfileStep::Show) {
      fatal(fmt::format("error: cannot read model '{}': {}", console_text(model), cause));
    }
    if (run.failure->step == report::ProfileStep::Ladder) {
      // Built again with the tag in its console form, as every line shows it.
      const std::uint64_t stated = ollama::native_context_length(run.show).value_or(0);
      fatal("error: " + bench::empty_ladder_text(console_text(model), stated, report::k_ctx_option));
    }
    fatal(fmt::format("error during benchmark: {}", cause));
  }

  platform::out(cli::report_text(model, run.show, run.hardware, run.sweep, run.report));
  const std::uint32_t optimal_ctx = run.report.recommendation.optimal_ctx;

  if (profile.deep) {
    platform::out(fmt::format("\n[kelvane] --deep: A/B-ing KV cache types {} (restarts Ollama) ...\n",
                              console_text(quoted_list(profile.kv_types))));
    Result<deep::DeepResult> ab =
        co_await deep::run_deep_ab(ollama_text, model, optimal_ctx, profile.kv_types, profile.gen_tokens);
    if (ab) {
      platform::out(cli::kv_ab_table_text(*ab));
    } else {
      platform::err(fmt::format("[kelvane] deep A/B failed: {}\n", console_lines(ab.error())));
    }
  }

  if (profile.emit) {
    const std::string& path = *profile.emit;
    if (Status wrote = apply::write_file(path, report::modelfile_text(model, optimal_ctx)); wrote) {
      platform::out(fmt::format("\n[kelvane] wrote recommended Modelfile -> {}\n", console_text(path)));
    } else {
      platform::err(
          fmt::format("\n[kelvane] failed to write {}: {}\n", console_text(path), console_lines(wrote.error())));
    }
  }
}

}  // namespace kelvane
