/*
 * Turns a model's size facts and a machine's VRAM into a placement, then derives decode, prefill
 * and cold-load timings from it. effective_kv_type and parse_flash_attention settle the KV element
 * type; place_model sizes the cache with kv_bytes_per_element and splits layers between GPU and
 * CPU. The returned Placement's layer share and KV type feed generation_speed and prefill_speed,
 * and its size and kv_bytes feed cold_load_seconds. No state is kept between calls.
 */
#include "placement.hpp"

#include <algorithm>
#include <cctype>

namespace sim {

// F16 and any value outside the two quantised types are both named f16.
std::string kv_type_name(KvType t) {
  switch (t) {
    case KvType::Q8_0: return "q8_0";
    case KvType::Q4_0: return "q4_0";
    default: return "f16";
  }
}

// Example: 1,024 cached elements take 1,088 bytes as q8_0, 576 as q4_0 and 2,048 as f16.
double kv_bytes_per_element(KvType t) {
  switch (t) {
    case KvType::Q8_0: return 34.0 / 32.0;
    case KvType::Q4_0: return 18.0 / 32.0;
    default: return 2.0;
  }
}

bool parse_flash_attention(const std::optional<std::string>& value) {
  if (!value || value->empty()) return false;
  // Matching is exact and case-sensitive, so "yes" or " true" matches neither list and falls
  // through to the final return, which turns flash attention on.
  static const char* truthy[] = {"1", "t", "T", "TRUE", "true", "True"};
  static const char* falsy[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (const char* t : truthy)
    if (*value == t) return true;
  for (const char* f : falsy)
    if (*value == f) return false;
  return true;
}

KvType effective_kv_type(const std::optional<std::string>& requested, bool flash_attention, std::string* warning) {
  // Unset or empty gives f16 and leaves `warning` untouched.
  if (!requested || requested->empty()) return KvType::F16;
  std::string lower = *requested;
  // Lower-casing first lets "Q8_0" or "F16" match the lower-case names below.
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  if (lower == "f16") return KvType::F16;
  // The type check comes before the flash-attention check, so an unknown type with flash attention
  // off reports the unsupported-type message.
  if (lower != "q8_0" && lower != "q4_0") {
    if (warning) *warning = "kv cache type not supported by model type=" + lower;
    return KvType::F16;
  }
  // Only q8_0 or q4_0 reach here; without flash attention they fall back to f16.
  if (!flash_attention) {
    if (warning) *warning = "quantized kv cache requested but flash attention disabled type=" + lower;
    return KvType::F16;
  }
  return lower == "q8_0" ? KvType::Q8_0 : KvType::Q4_0;
}

Placement place_model(const Machine& machine, const ModelFacts& model, unsigned num_ctx, KvType kv) {
  Placement p;
  p.num_ctx = num_ctx;
  p.kv = kv;
  // The extra layer is the output layer, counted on top of the repeating blocks.
  p.total_layers = model.block_count + 1;

  // K and V per block, each kv_heads*head_dim elements per token. Example: 8 heads, 128 dims, f16,
  // 4096 tokens gives 2*8*128*2*4096 = 16,777,216 bytes per block.
  const double kv_layer = 2.0 * model.kv_heads * model.head_dim * kv_bytes_per_element(kv) * num_ctx;
  // Clamping to size keeps size - output from wrapping when output_bytes is larger than the file.
  const std::uint64_t output = std::min(model.output_bytes, model.size);
  // Whatever is not output-layer weight is spread evenly across the repeating blocks.
  const double block_weights = double(model.size - output) / model.block_count;
  const double per_block = block_weights + kv_layer;
  // Truncated to whole bytes; `total` below uses the unrounded per-block figure, so size and
  // kv_bytes can differ by a fraction.
  p.kv_bytes = static_cast<std::uint64_t>(kv_layer * model.block_count);

  const double total = double(model.overhead_bytes) + per_block * model.block_count + double(output);
  p.size = static_cast<std::uint64_t>(total);

  // A reserve at or above the VRAM leaves no usable room instead of wrapping the unsigned
  // subtraction.
  const double usable =
      machine.vram_bytes > machine.reserved_vram_bytes ? double(machine.vram_bytes - machine.reserved_vram_bytes) : 0.0;
  if (total <= usable) {
    p.gpu_layers = p.total_layers;
    p.size_vram = p.size;
    return p;
  }
  // Too big: the output layer goes first, then blocks from the bottom, so the
  // GPU keeps the top blocks that fit next to the graph.
  double room = usable - double(model.overhead_bytes);
  // This branch never places the output layer, so at most block_count of total_layers go to the
  // GPU. Example: room 10e9, per_block 0.4e9 gives 25 blocks.
  unsigned blocks = room > 0 ? static_cast<unsigned>(std::min<double>(model.block_count, room / per_block)) : 0;
  p.gpu_layers = blocks;
  // With no block on the GPU the graph overhead is not counted in VRAM either.
  p.size_vram = blocks ? static_cast<std::uint64_t>(double(model.overhead_bytes) + per_block * blocks) : 0;
  return p;
}

namespace {

// Decode slows a few percent for every 4k tokens already in the context.
double depth_factor(std::uint64_t depth, double per_4k) { return 1.0 + per_4k * double(depth) / 4096.0; }

// KV quantisation trades a little speed for the memory it saves.
double kv_factor(KvType kv) {
  switch (kv) {
    case KvType::Q8_0: return 0.98;
    case KvType::Q4_0: return 0.96;
    default: return 1.0;
  }
}

double blended(double share, double gpu_tps, double cpu_tps) {
  // Per-token times add, so the speed is a harmonic blend. Example: share 0.5, GPU 100 and CPU 10
  // tok/s give 0.005 + 0.05 = 0.055 s, about 18.2 tok/s.
  double seconds_per_token = share / gpu_tps + (1.0 - share) / cpu_tps;
  return 1.0 / seconds_per_token;
}

}  // namespace

double generation_speed(const ModelFacts& model, const Placement& p, std::uint64_t depth) {
  // At 8192 tokens deep the divisor is 1 + 0.07*2 = 1.14.
  return blended(p.layer_share(), model.gen_tps_gpu, model.gen_tps_cpu) * kv_factor(p.kv) / depth_factor(depth, 0.07);
}

double prefill_speed(const ModelFacts& model, const Placement& p, std::uint64_t depth) {
  // Prefill uses half the depth at 18% per 4k: 8192 tokens gives depth 4096 and a divisor of 1.18.
  return blended(p.layer_share(), model.prefill_tps_gpu, model.prefill_tps_cpu) * kv_factor(p.kv) /
         depth_factor(depth / 2, 0.18);
}

double cold_load_seconds(const Machine& machine, const Placement& p) {
  // The floor at zero keeps the subtraction from wrapping; the graph overhead stays in `weights`
  // and is charged at load speed.
  double weights = double(p.size - std::min(p.size, p.kv_bytes));
  // 0.35 s fixed start-up, weights at the machine's load rate (floored at 1 byte/s so a zero rate
  // cannot divide by zero), KV allocation at 20e9 bytes/s.
  return 0.35 + weights / std::max(1.0, machine.load_bytes_per_s) + double(p.kv_bytes) / 20e9;
}

std::uint64_t prompt_tokens(std::uint64_t prompt_bytes, unsigned template_tokens, unsigned num_ctx) {
  // Rounds bytes up to whole tokens: 10 bytes gives 3 tokens, then the template's tokens are added
  // before capping at num_ctx.
  std::uint64_t tokens = (prompt_bytes + 3) / 4 + template_tokens;
  return std::min<std::uint64_t>(tokens, num_ctx);
}

}  // namespace sim
