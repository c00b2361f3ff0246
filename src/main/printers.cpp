/*
 * Builds the profile report and the KV-cache A/B table as whole strings. Each printer appends
 * formatted lines to a Block and takes its text at the end. The column widths of each header line
 * match those of its rows. Texts from outside pass through console_text, and a finding's detail is
 * first collapsed by reflow into one line of words separated by single blanks.
 */
#include "main/printers.hpp"

#include <fmt/format.h>

#include <iterator>
#include <utility>

#include "base/text.hpp"
#include "ollama/lookup.hpp"
#include "report/report.hpp"

namespace kelvane::cli {
namespace {

// Multiplying by it gives GiB: 12884901888 bytes times 2^-30 is 12.0.
constexpr double k_bytes_to_gib = 9.313225746154785e-10;  // 2^-30

// Collects the lines of one block.
class Block {
 public:
  // Appends one formatted piece to the block's text; fmt checks the format string against the
  // arguments at compile time.
  template <class... Args>
  void line(fmt::format_string<Args...> f, Args&&... args) {
    fmt::format_to(std::back_inserter(text_), f, std::forward<Args>(args)...);
  }
  std::string take() { return std::move(text_); }

 private:
  std::string text_;
};

// Maps each severity to its bracketed tag; a value outside the four enumerators falls through the
// switch and gets the Info tag.
std::string_view severity_tag(report::Severity s) {
  switch (s) {
    case report::Severity::Good: return "[OK ]";
    case report::Severity::Info: return "[i  ]";
    case report::Severity::Warn: return "[warn]";
    case report::Severity::Critical: return "[CRIT]";
  }
  return "[i  ]";
}

// Shows VRAM to one decimal, or "unknown" when it is absent; unified memory adds its suffix either
// way, so a missing size with unified memory reads "unknown (unified)".
std::string vram_text(const hardware::HardwareInfo& hw) {
  std::string text =
      hw.vram_bytes ? fmt::format("{:.1f} GiB", static_cast<double>(*hw.vram_bytes) * k_bytes_to_gib) : "unknown";
  if (hw.unified_memory) text = fmt::format("{} (unified)", text);
  return text;
}

}  // namespace

// Walks the lossy-decoded text one code point at a time and ends a word at each white-space code
// point; empty words are dropped, so " a\t\tb\n" gives "a b" and a text of only white space gives
// an empty string.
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
      // Copies the code point's bytes from start to i, so multibyte characters stay whole.
      word.append(valid, start, i - start);
    }
  }
  flush_word();
  return out;
}

// Sections in order: hardware, model, the sweep table with the prefill rate, findings, then the
// recommended Modelfile, the environment and, when needed, the serving layer.
std::string report_text(std::string_view model, const ollama::ShowResponse& show, const hardware::HardwareInfo& hw,
                        const bench::SweepResult& sweep, const report::Report& report) {
  Block b;
  b.line("\n=== kelvane report: {} ===\n\n", console_text(model));
  b.line("Hardware\n");
  b.line("  GPU     : {}\n", console_text(hw.gpu_name.value_or("unknown")));
  b.line("  VRAM    : {}\n", vram_text(hw));
  b.line("  Backend : {}\n", console_text(hw.backend.value_or("unknown")));

  b.line("\nModel\n");
  b.line("  Family  : {}\n", console_text(show.details.family));
  b.line("  Params  : {}\n", console_text(show.details.parameter_size));
  b.line("  Quant   : {}\n", console_text(show.details.quantization_level));
  const auto native = ollama::native_context_length(show);
  // A model with no stated context length shows "?".
  b.line("  Native ctx: {}\n", native ? std::to_string(*native) : std::string("?"));
  b.line("  Thinking: {}   Tools: {}\n", report::has_capability(show, "thinking"),
         report::has_capability(show, "tools"));

  b.line("\nContext sweep (placement + generation speed)\n");
  b.line("  {:>8}  {:>10}  {:>10}  {:>8}\n", "num_ctx", "on-GPU", "gen tok/s", "load s");
  for (const auto& s : sweep.samples) {
    // The percent column is 9 wide plus "%", which matches the 10-wide header; a gpu_fraction of
    // 0.5 prints as 50%.
    b.line("  {:>8}  {:>9.0f}%  {:>10.1f}  {:>8.1f}\n", s.num_ctx, s.gpu_fraction * 100.0, s.gen_tps, s.load_s);
  }
  b.line("  prefill : ~{:.0f} tok/s over {} prompt tokens\n", sweep.prefill_tps, sweep.prefill_prompt_tokens);

  b.line("\nFindings\n");
  for (const auto& f : report.findings) {
    b.line("  {} {}\n", severity_tag(f.severity), console_text(f.title));
    // Reflowed first: tabs and line breaks in a detail are white space.
    b.line("      {}\n", console_text(reflow(f.detail)));
  }

  const auto& rec = report.recommendation;
  b.line("\nRecommended config\n");
  b.line("  Modelfile ({}):\n", console_text(report::tuned_model_name(rec.model)));
  b.line("    FROM {}\n", console_text(rec.model));
  b.line("    PARAMETER num_ctx {}\n", rec.optimal_ctx);
  b.line("  Env:\n");
  if (rec.flash_attention) b.line("    OLLAMA_FLASH_ATTENTION=1\n");
  b.line("    # KV cache: keep default f16 \u2014 q8_0 can force CPU spill on RDNA2/Vulkan.\n");
  if (rec.needs_serving_layer) {
    b.line("  Serving layer:\n");
    b.line("    Front this model with thinkgate (native /api/chat + think:false)\n");
    b.line("    so reasoning doesn't eat the token budget.\n");
  }
  return b.take();
}

// One row per sample, with the winner marked; a result.best at or past the row count means there
// is no winner.
std::string kv_ab_table_text(const deep::DeepResult& result) {
  Block b;
  b.line("\nKV cache A/B  (num_ctx {})\n", result.num_ctx);
  b.line("  {:>8}  {:>8}  {:>10}  {:>12}\n", "kv_type", "on-GPU", "gen tok/s", "prefill t/s");
  for (std::size_t i = 0; i < result.samples.size(); ++i) {
    const auto& row = result.samples[i];
    // Padded by the characters of the text as shown.
    b.line("  {}  {:>7.0f}%  {:>10.1f}  {:>12.0f}{}\n", pad_left(console_text(row.kv_type), 8),
           row.gpu_fraction * 100.0, row.gen_tps, row.prefill_tps, i == result.best ? " <= best" : "");
    if (row.note) b.line("      note: {}\n", console_text(*row.note));
  }
  if (result.best < result.samples.size()) {
    b.line("  -> recommend KV cache: {}\n", console_text(result.samples[result.best].kv_type));
  } else if (!result.samples.empty()) {
    // Rows, but no winner: no generation sample succeeded.
    b.line("  -> no KV cache type could be measured\n");
  }
  return b.take();
}

}  // namespace kelvane::cli
