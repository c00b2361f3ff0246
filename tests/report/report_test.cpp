/*
 * Checks build_report, which turns a model's show data, hardware info and a context sweep into
 * ordered findings and a recommendation, and checks the Modelfile and tuned-name helpers. Two
 * builders make the inputs: sweep_of turns (context, GPU share) pairs into a sweep where each
 * sample generates at 40 tok/s, with prefill fixed at 900 tok/s over 4000 tokens, and show_with
 * states a native context length and capabilities. Most tests are tables run under SCOPED_TRACE.
 * They read findings by index, so they rely on a fixed order: placement first, then truncation,
 * reasoning, speed, backend and memory, each present only when its condition holds.
 */
#include "report/report.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace kelvane::report {
namespace {

using bench::SweepResult;
using bench::SweepSample;

SweepResult sweep_of(std::vector<std::pair<std::uint32_t, double>> shares) {
  SweepResult r;
  for (auto [ctx, share] : shares) r.samples.push_back(SweepSample{ctx, share, 40.0, 1.0});
  r.prefill_tps = 900.0;
  r.prefill_prompt_tokens = 4000;
  return r;
}

ollama::ShowResponse show_with(std::optional<std::uint64_t> native, std::vector<std::string> caps = {}) {
  ollama::ShowResponse s;
  // No key is written when native is empty, so the report sees no stated context; the truncation
  // finding depends on this key, as the rows with native set show.
  if (native) s.model_info["qwen35.context_length"] = json::Value(*native);
  s.capabilities = std::move(caps);
  return s;
}

TEST(OptimalCtxAndPlacement, FollowTheSweep) {
  struct Row {
    const char* name;
    std::vector<std::pair<std::uint32_t, double>> shares;
    std::uint32_t optimal;
    Severity placement;
    std::string title;
    std::string detail;
  };
  // The placement title for rows where no sample spilled; a share of 0.99 already counts as on the
  // GPU.
  const std::string good = "Fits fully on GPU across all tested contexts";
  // Each row gives its shares in sweep order. The largest fitting context becomes optimal, and the
  // first spilled sample in the given order names the ceiling. For example, {2048, 8192, 16384} at
  // {1.0, 1.0, 0.62} gives 8192, Warn and a ceiling of 16384 shown as 62%. When nothing fitted,
  // the smallest swept size is chosen, and a NaN share neither fits nor spills.
  const Row rows[] = {
      {"empty sweep", {}, 2048, Severity::Good, good, "Every swept context up to 2048 stayed 100% on GPU."},
      {"spill at the top",
       {{2048, 1.0}, {8192, 1.0}, {16384, 0.62}},
       8192,
       Severity::Warn,
       "VRAM ceiling near 16384 tokens",
       "At num_ctx=16384 the model spilled to CPU (62% on GPU), which sharply cuts speed. Keep the context at or "
       "below 8192 to stay 100% on GPU."},
      // Nothing fitted: the smallest size is recommended, but never advised
      // as one that stays on the GPU.
      {"all spill: smallest size",
       {{2048, 0.5}, {8192, 0.3}},
       2048,
       Severity::Warn,
       "VRAM ceiling near 2048 tokens",
       "At num_ctx=2048 the model spilled to CPU (50% on GPU), which sharply cuts speed. No swept context stayed 100% "
       "on GPU."},
      {"all spill, unsorted: smallest not first",
       {{65536, 0.4}, {2048, 0.7}},
       2048,
       Severity::Warn,
       "VRAM ceiling near 65536 tokens",
       "At num_ctx=65536 the model spilled to CPU (40% on GPU), which sharply cuts speed. No swept context stayed 100% "
       "on GPU."},
      {"spill beside a NaN share: nothing fitted",
       {{2048, std::nan("")}, {8192, 0.5}},
       2048,
       Severity::Warn,
       "VRAM ceiling near 8192 tokens",
       "At num_ctx=8192 the model spilled to CPU (50% on GPU), which sharply cuts speed. No swept context stayed 100% "
       "on GPU."},
      // The fit is judged over the whole ladder, not by its first rung.
      {"first rung spills, a later one fits",
       {{131072, 0.55}, {2048, 1.0}},
       2048,
       Severity::Warn,
       "VRAM ceiling near 131072 tokens",
       "At num_ctx=131072 the model spilled to CPU (55% on GPU), which sharply cuts speed. Keep the context at or "
       "below 2048 to stay 100% on GPU."},
      {"hole in the middle", {{2048, 1.0}, {8192, 0.5}, {16384, 1.0}}, 16384, Severity::Warn,
       "VRAM ceiling near 8192 tokens", ""},
      // A ladder given out of order: the largest size that fitted, not the
      // last one swept.
      {"out of order, all fit", {{32768, 1.0}, {16384, 1.0}}, 32768, Severity::Good, good,
       "Every swept context up to 32768 stayed 100% on GPU."},
      {"out of order, with a spill",
       {{32768, 1.0}, {65536, 0.5}, {16384, 1.0}},
       32768,
       Severity::Warn,
       "VRAM ceiling near 65536 tokens",
       "At num_ctx=65536 the model spilled to CPU (50% on GPU), which sharply cuts speed. Keep the context at or "
       "below 32768 to stay 100% on GPU."},
      {"0.99 is on the GPU", {{2048, 0.99}}, 2048, Severity::Good, good, ""},
      {"0.989 spilled, shown as 99%",
       {{2048, 0.989}},
       2048,
       Severity::Warn,
       "VRAM ceiling near 2048 tokens",
       "At num_ctx=2048 the model spilled to CPU (99% on GPU), which sharply cuts speed. No swept context stayed 100% "
       "on GPU."},
      {"NaN is neither", {{2048, std::nan("")}, {8192, 1.0}}, 8192, Severity::Good, good, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Empty hardware and no stated context leave placement as findings[0], the finding compared;
    // the ASSERT stops the row before it indexes an empty list.
    const Report r = build_report("m:1", show_with(std::nullopt), {}, sweep_of(row.shares));
    EXPECT_EQ(r.recommendation.optimal_ctx, row.optimal);
    ASSERT_FALSE(r.findings.empty());
    EXPECT_EQ(r.findings[0].severity, row.placement);
    EXPECT_EQ(r.findings[0].title, row.title);
    // An empty detail in a row means the detail is not checked.
    if (!row.detail.empty()) {
      EXPECT_EQ(r.findings[0].detail, row.detail);
    }
  }
}

// Native context counts only through its low 32 bits. 4294975489 is 2^32 + 8193, which exceeds
// 8192 and gives the finding, while 4294967296 is 2^32, whose low bits are 0, and gives none. The
// detail still prints the full 64-bit value.
TEST(Findings, TruncationUsesLow32BitsButShowsTheFullValue) {
  struct Row {
    const char* name;
    std::optional<std::uint64_t> native;
    bool finding;
  };
  const Row rows[] = {
      {"8192 is the default's reach", 8192, false},
      {"8193", 8193, true},
      {"none stated", std::nullopt, false},
      {"low bits 8193", 4294975489ULL, true},
      {"low bits 0", 4294967296ULL, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Report r = build_report("m", show_with(row.native), {}, sweep_of({{2048, 1.0}}));
    // Placement takes findings[0], so the truncation finding, when present, is the second entry.
    const bool found = r.findings.size() > 1 && r.findings[1].title == "Default context silently truncates";
    EXPECT_EQ(found, row.finding);
    if (found) {
      // The advised num_ctx of 2048 is the optimal context from the one-sample sweep.
      EXPECT_EQ(r.findings[1].detail,
                "Model advertises " + std::to_string(*row.native) +
                    " tokens, but Ollama's default (~4k when the client omits num_ctx) clips longer conversations "
                    "before the model sees them \u2014 this reads as 'incoherence'. Bake num_ctx=2048.");
    }
  }
}

TEST(Findings, AllConditionsComeInTheirFixedOrder) {
  hardware::HardwareInfo hw;
  hw.backend = "Vulkan";
  hw.unified_memory = true;
  // Every condition is set here: a 0.5 share spills, 262144 exceeds the 8192 reach, the thinking
  // capability is present, and the hardware names a backend and unified memory, so all six
  // findings appear.
  const Report r = build_report("qwen3.5:9b", show_with(262144, {"tools", "thinking"}), hw, sweep_of({{2048, 0.5}}));
  std::vector<std::string> titles;
  for (const auto& f : r.findings) titles.push_back(f.title);
  EXPECT_EQ(titles, (std::vector<std::string>{"VRAM ceiling near 2048 tokens", "Default context silently truncates",
                                              "Reasoning model \u2014 needs think control",
                                              "Generation ~40 tok/s, prefill ~900 tok/s", "Compute backend: Vulkan",
                                              "Unified memory \u2014 spill rules don't apply"}));
  // The reasoning finding is Critical; needs_serving_layer follows the thinking capability, as the
  // exact-match test below confirms.
  EXPECT_EQ(r.findings[2].severity, Severity::Critical);
  EXPECT_TRUE(r.recommendation.needs_serving_layer);
  EXPECT_TRUE(r.recommendation.flash_attention);
  EXPECT_EQ(r.recommendation.model, "qwen3.5:9b");
  EXPECT_EQ(r.findings[3].detail,
            "Prefill measured over 4000 prompt tokens. On a bandwidth-bound GPU, generation speed is set by reading "
            "the weights each token \u2014 custom kernels won't move this much; the real levers are a smaller quant, "
            "or speculative decoding.");
}

TEST(Findings, ThinkingIsMatchedExactly) {
  for (const char* cap : {"Thinking", "thinking-mode"}) {
    SCOPED_TRACE(cap);
    // Capabilities that differ in case or carry a suffix do not count as thinking, so neither a
    // reasoning finding nor a serving layer results.
    const Report r = build_report("m", show_with(std::nullopt, {cap}), {}, sweep_of({}));
    EXPECT_FALSE(r.recommendation.needs_serving_layer);
    EXPECT_EQ(r.findings.size(), 2u);  // placement and speed only
  }
}

TEST(Findings, SpeedTitleRoundsTiesToEvenAndSkipsNaN) {
  // The first sample's NaN generation speed is skipped, leaving 42.5, which rounds to even as 42;
  // a prefill of 0.5 likewise rounds to 0.
  SweepResult s = sweep_of({{2048, 1.0}, {8192, 1.0}});
  s.samples[0].gen_tps = std::nan("");
  s.samples[1].gen_tps = 42.5;
  s.prefill_tps = 0.5;
  const Report r = build_report("m", show_with(std::nullopt), {}, s);
  EXPECT_EQ(r.findings[1].title, "Generation ~42 tok/s, prefill ~0 tok/s");
  // With no samples there is no generation speed, shown as ~0, while prefill still comes from the
  // sweep's 900.
  EXPECT_EQ(build_report("m", show_with(std::nullopt), {}, sweep_of({})).findings[1].title,
            "Generation ~0 tok/s, prefill ~900 tok/s");
}

TEST(Names, ModelfileAndTunedName) {
  EXPECT_EQ(modelfile_text("qwen3.5:9b", 16384), "FROM qwen3.5:9b\nPARAMETER num_ctx 16384\n");
  // The tuned name keeps the text before the first colon and appends -tuned: a:b:c gives a, a name
  // without a colon is kept whole, and a leading colon leaves an empty stem.
  EXPECT_EQ(tuned_model_name("qwen3.5:9b"), "qwen3.5-tuned");
  EXPECT_EQ(tuned_model_name("a:b:c"), "a-tuned");
  EXPECT_EQ(tuned_model_name("plain"), "plain-tuned");
  EXPECT_EQ(tuned_model_name(":x"), "-tuned");
}

}  // namespace
}  // namespace kelvane::report
