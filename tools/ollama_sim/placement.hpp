#pragma once
// Where a model lands when the server loads it at a context size, and how fast
// it then runs. The numbers follow the measured-allocation era of the server:
// weights, KV cache and a compute-graph overhead; whole layers move to the CPU,
// the output layer first and then repeating blocks, when the GPU is too small.

#include <cstdint>
#include <optional>
#include <string>

#include "machine.hpp"

namespace sim {

enum class KvType { F16, Q8_0, Q4_0 };

std::string kv_type_name(KvType t);

// Bytes per stored K or V element: a quantised block holds 32 elements (q8_0 in
// 34 B, q4_0 in 18 B).
double kv_bytes_per_element(KvType t);

// OLLAMA_FLASH_ATTENTION as the real server reads it: unset or empty is off,
// an unparsable value counts as on.
bool parse_flash_attention(const std::optional<std::string>& value);

// The KV type the server actually uses: OLLAMA_KV_CACHE_TYPE lower-cased;
// quantised types only with flash attention, anything unknown is f16. `warning`
// gets the server's log message when the request is not honoured.
KvType effective_kv_type(const std::optional<std::string>& requested, bool flash_attention, std::string* warning);

struct Placement {
  unsigned num_ctx = 0;
  KvType kv = KvType::F16;
  unsigned gpu_layers = 0;    // of total_layers (the repeating blocks plus the output layer)
  unsigned total_layers = 0;
  std::uint64_t size = 0;       // everything the runner holds, GPU and CPU
  std::uint64_t size_vram = 0;  // the GPU part
  std::uint64_t kv_bytes = 0;   // the whole KV cache

  // Share of the layers on the GPU, which sets the speed.
  double layer_share() const { return total_layers ? double(gpu_layers) / total_layers : 0.0; }
};

// Places `model` at `num_ctx` tokens (one sequence) with KV type `kv`.
Placement place_model(const Machine& machine, const ModelFacts& model, unsigned num_ctx, KvType kv);

// Tokens per second for decoding and for prompt processing at a placement,
// `depth` tokens into the context. Partial offload costs per token the GPU part at
// GPU speed plus the CPU part at CPU speed: a cliff, not a slope.
double generation_speed(const ModelFacts& model, const Placement& p, std::uint64_t depth);
double prefill_speed(const ModelFacts& model, const Placement& p, std::uint64_t depth);

// Seconds a cold load takes: reading the weights plus allocating the KV cache.
double cold_load_seconds(const Machine& machine, const Placement& p);

// Prompt tokens of a chat: about four bytes a token plus the template's own,
// never more than the context holds.
std::uint64_t prompt_tokens(std::uint64_t prompt_bytes, unsigned template_tokens, unsigned num_ctx);

}  // namespace sim
