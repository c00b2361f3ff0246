#include <fmt/format.h>
#include <fmt/ranges.h>

#include "apply/home.hpp"
#include "bench/bench.hpp"
#include "deep/deep.hpp"
#include "hardware/hardware.hpp"
#include "main/fatal.hpp"
#include "main/flows.hpp"
#include "main/printers.hpp"
#include "ollama/lookup.hpp"
#include "platform/console.hpp"
#include "report/report.hpp"

namespace kelvane {
namespace {

// Used when the model states no native context length.
constexpr std::uint32_t k_default_native_ctx = 32768;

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

}  // namespace

Task<void> cmd_profile(ollama::OllamaClient client, std::string ollama_text, cli::Profile profile) {
  const std::string& model = profile.model;
  platform::out(fmt::format("[kelvane] probing hardware + model '{}' ...\n", model));

  Result<ollama::ShowResponse> show = co_await ollama::show(client, model);
  if (!show) fatal(fmt::format("error: cannot read model '{}': {}", model, show.error()));

  const hardware::HardwareInfo hw = co_await hardware::probe_hardware();

  // The ladder works in 32 bits; the report shows the full stated value.
  const auto stated = ollama::native_context_length(*show);
  const std::uint32_t native = stated ? static_cast<std::uint32_t>(*stated) : k_default_native_ctx;
  const std::vector<std::uint32_t> ladder = profile.ctx ? *profile.ctx : bench::context_ladder(native);
  platform::out(fmt::format("[kelvane] context ladder: [{}]  (native max {})\n", fmt::join(ladder, ", "), native));
  platform::out("[kelvane] benchmarking (this loads the model at each size) ...\n");

  Result<bench::SweepResult> sweep = co_await bench::run_bench(client, model, ladder, profile.gen_tokens);
  if (!sweep) fatal(fmt::format("error during benchmark: {}", sweep.error()));

  const report::Report report = report::build_report(model, *show, hw, *sweep);
  cli::print_report(model, *show, hw, *sweep, report);
  const std::uint32_t optimal_ctx = report.recommendation.optimal_ctx;

  if (profile.deep) {
    platform::out(fmt::format("\n[kelvane] --deep: A/B-ing KV cache types {} (restarts Ollama) ...\n",
                              quoted_list(profile.kv_types)));
    Result<deep::DeepResult> ab =
        co_await deep::run_deep_ab(ollama_text, model, optimal_ctx, profile.kv_types, profile.gen_tokens);
    if (ab) {
      cli::print_kv_ab_table(*ab);
    } else {
      platform::err(fmt::format("[kelvane] deep A/B failed: {}\n", ab.error()));
    }
  }

  if (profile.emit) {
    const std::string& path = *profile.emit;
    if (Status wrote = apply::write_file(path, report::modelfile_text(model, optimal_ctx)); wrote) {
      platform::out(fmt::format("\n[kelvane] wrote recommended Modelfile -> {}\n", path));
    } else {
      platform::err(fmt::format("\n[kelvane] failed to write {}: {}\n", path, wrote.error()));
    }
  }
}

}  // namespace kelvane
