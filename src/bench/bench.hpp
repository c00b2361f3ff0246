#pragma once
// Which context sizes to try, and the sweep that tries them: at each size we
// time one generation and read how much of the model is on the GPU, and after
// the last size we time one prefill.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "base/task.hpp"
#include "ollama/client.hpp"

namespace kelvane::bench {

inline constexpr std::array<std::uint32_t, 6> LADDER_RUNGS = {2048, 8192, 16384, 32768, 65536, 131072};
inline constexpr std::string_view GEN_PROMPT = "Reply with the single word: ok";
inline constexpr std::string_view PREFILL_SENTENCE = "The quarterly report noted steady growth across all regions. ";
inline constexpr std::size_t PREFILL_REPEATS = 320;
// The prefill sample: at most this context size (a window wide enough to show
// prompt throughput without reloading the model at the sweep's largest size),
// and this many tokens to generate after the prompt.
inline constexpr std::uint32_t PREFILL_CTX_CAP = 16384;
inline constexpr std::uint32_t PREFILL_PREDICT = 8;
// The ladder's native size for a model that states no context length.
inline constexpr std::uint32_t FALLBACK_NATIVE_CTX = 32768;
// The server's stock KV-cache type: asking for it means asking for no type.
inline constexpr std::string_view STOCK_KV_TYPE = "f16";
// A sample is fully on the GPU when its share is at least this (NaN never is).
inline constexpr double FULL_GPU_THRESHOLD = 0.99;

// PREFILL_SENTENCE repeated PREFILL_REPEATS times (19,520 bytes).
std::string prefill_prompt();

struct SweepSample {
  std::uint32_t num_ctx = 0;
  double gpu_fraction = 0.0;  // 0.0 to 1.0
  double gen_tps = 0.0;       // tokens per second
  double load_s = 0.0;        // seconds
};

struct SweepResult {
  std::vector<SweepSample> samples;  // ladder order
  double prefill_tps = 0.0;
  std::uint64_t prefill_prompt_tokens = 0;
};

bool fully_on_gpu(double gpu_fraction);

// The rungs of LADDER_RUNGS that are <= native, in order.
std::vector<std::uint32_t> ladder_up_to_native(std::uint32_t native);
// The native size the ladder is built from: the low 32 bits of the model's
// stated context length, or FALLBACK_NATIVE_CTX when it states none.
std::uint32_t ladder_native(const ollama::ShowResponse& show);

// ladder_up_to_native plus the native size itself when it is not already the
// last rung; empty only for 0.
std::vector<std::uint32_t> context_ladder(std::uint32_t native);

// Why a ladder built from the model's own context holds no rung:
// "no context size to sweep: model '{}' states a native context of {} (pass {})"
// with the tag as the caller shows it, the stated length in full (not its low
// 32 bits) and the option that names sizes instead.
std::string empty_ladder_text(std::string_view model_shown, std::uint64_t stated, std::string_view option);

// Tokens per second; 0.0 for a zero duration.
double tokens_per_second(std::uint64_t tokens, std::uint64_t duration_ns);

// The fraction of the loaded model's bytes that are in VRAM, at most 1.0.
// A failed request, a model missing from the list or a zero size gives 0.0.
Task<double> gpu_fraction_from_ps(ollama::OllamaClient client, std::string model);

// Sweeps `ladder` in the given order, then takes the prefill sample. Failures:
// "chat @ ctx {}: {}" and "prefill sample: {}".
Task<Result<SweepResult>> run_bench(ollama::OllamaClient client, std::string model, std::vector<std::uint32_t> ladder,
                                    std::uint32_t gen_tokens);

}  // namespace kelvane::bench
