#include "main/printers.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "base/text.hpp"
#include "ollama/lookup.hpp"
#include "platform/console.hpp"

namespace kelvane::cli {
namespace {

constexpr double k_bytes_to_gib = 9.313225746154785e-10;  // 2^-30

template <class... Args>
void line(fmt::format_string<Args...> f, Args&&... args) {
  platform::out(fmt::format(f, std::forward<Args>(args)...));
}

std::string_view severity_tag(report::Severity s) {
  switch (s) {
    case report::Severity::Good: return "[OK ]";
    case report::Severity::Info: return "[i  ]";
    case report::Severity::Warn: return "[warn]";
    case report::Severity::Critical: return "[CRIT]";
  }
  return "[i  ]";
}

bool has_capability(const ollama::ShowResponse& show, std::string_view name) {
  return std::find(show.capabilities.begin(), show.capabilities.end(), name) != show.capabilities.end();
}

std::string vram_text(const hardware::HardwareInfo& hw) {
  std::string text =
      hw.vram_bytes ? fmt::format("{:.1f} GiB", static_cast<double>(*hw.vram_bytes) * k_bytes_to_gib) : "unknown";
  if (hw.unified_memory) text = fmt::format("{} (unified)", text);
  return text;
}

}  // namespace

std::string reflow(std::string_view text) {
  std::string out;
  std::string word;
  const std::string valid = utf8_lossy(text);
  std::size_t i = 0;
  const auto flush_word = [&] {
    if (word.empty()) return;
    if (!out.empty()) out.push_back(' ');
    out += word;
    word.clear();
  };
  while (i < valid.size()) {
    const std::size_t start = i;
    const char32_t cp = next_code_point(valid, i);
    if (is_unicode_space(cp)) {
      flush_word();
    } else {
      word.append(valid, start, i - start);
    }
  }
  flush_word();
  return out;
}

void print_report(std::string_view model, const ollama::ShowResponse& show, const hardware::HardwareInfo& hw,
                  const bench::SweepResult& sweep, const report::Report& report) {
  line("\n=== kelvane report: {} ===\n\n", model);
  line("Hardware\n");
  line("  GPU     : {}\n", hw.gpu_name.value_or("unknown"));
  line("  VRAM    : {}\n", vram_text(hw));
  line("  Backend : {}\n", hw.backend.value_or("unknown"));

  line("\nModel\n");
  line("  Family  : {}\n", show.details.family);
  line("  Params  : {}\n", show.details.parameter_size);
  line("  Quant   : {}\n", show.details.quantization_level);
  const auto native = ollama::native_context_length(show);
  line("  Native ctx: {}\n", native ? std::to_string(*native) : std::string("?"));
  line("  Thinking: {}   Tools: {}\n", has_capability(show, "thinking"), has_capability(show, "tools"));

  line("\nContext sweep (placement + generation speed)\n");
  line("  {:>8}  {:>10}  {:>10}  {:>8}\n", "num_ctx", "on-GPU", "gen tok/s", "load s");
  for (const auto& s : sweep.samples) {
    line("  {:>8}  {:>9.0f}%  {:>10.1f}  {:>8.1f}\n", s.num_ctx, s.gpu_fraction * 100.0, s.gen_tps, s.load_s);
  }
  line("  prefill : ~{:.0f} tok/s over {} prompt tokens\n", sweep.prefill_tps, sweep.prefill_prompt_tokens);

  line("\nFindings\n");
  for (const auto& f : report.findings) {
    line("  {} {}\n", severity_tag(f.severity), f.title);
    line("      {}\n", reflow(f.detail));
  }

  const auto& rec = report.recommendation;
  line("\nRecommended config\n");
  line("  Modelfile ({}):\n", report::tuned_model_name(rec.model));
  line("    FROM {}\n", rec.model);
  line("    PARAMETER num_ctx {}\n", rec.optimal_ctx);
  line("  Env:\n");
  if (rec.flash_attention) line("    OLLAMA_FLASH_ATTENTION=1\n");
  line("    # KV cache: keep default f16 \u2014 q8_0 can force CPU spill on RDNA2/Vulkan.\n");
  if (rec.needs_serving_layer) {
    line("  Serving layer:\n");
    line("    Front this model with thinkgate (native /api/chat + think:false)\n");
    line("    so reasoning doesn't eat the token budget.\n");
  }
}

void print_kv_ab_table(const deep::DeepResult& result) {
  line("\nKV cache A/B  (num_ctx {})\n", result.num_ctx);
  line("  {:>8}  {:>8}  {:>10}  {:>12}\n", "kv_type", "on-GPU", "gen tok/s", "prefill t/s");
  for (std::size_t i = 0; i < result.samples.size(); ++i) {
    const auto& row = result.samples[i];
    line("  {}  {:>7.0f}%  {:>10.1f}  {:>12.0f}{}\n", pad_left(row.kv_type, 8), row.gpu_fraction * 100.0, row.gen_tps,
         row.prefill_tps, i == result.best ? " <= best" : "");
    if (row.note) line("      note: {}\n", *row.note);
  }
  if (result.best < result.samples.size()) {
    line("  -> recommend KV cache: {}\n", result.samples[result.best].kv_type);
  }
}

}  // namespace kelvane::cli
