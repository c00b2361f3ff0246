#pragma once
// The KV-cache A/B: for each KV-cache type the model server is restarted with
// that type and measured once for generation speed, GPU placement and prefill
// speed. The server is then restarted without our settings, and the type that
// generated fastest (preferring those that stayed on the GPU) is picked from
// the rows whose generation was measured.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "base/task.hpp"
#include "bench/bench.hpp"

namespace kelvane::deep {

// The KV-cache types compared when the caller names none, in this order.
inline constexpr std::array<std::string_view, 2> DEFAULT_KV_TYPES = {bench::STOCK_KV_TYPE, "q8_0"};
std::vector<std::string> default_kv_types();

struct KvResult {
  std::string kv_type;  // as the caller listed it
  double gpu_fraction = 0.0;
  double gen_tps = 0.0;
  double prefill_tps = 0.0;
  std::optional<std::string> note;  // why a measurement is missing
  // The generation sample failed: the row's zeros are no measurement and the
  // row never wins. Ours only; it is not part of the row's JSON form.
  bool gen_failed = false;
};

struct DeepResult {
  std::vector<KvResult> samples;  // in the order of the types
  // Index of the winner; samples.size(), no valid row, when no row was
  // measured (or there are none).
  std::uint64_t best = 0;
  std::uint32_t num_ctx = 0;
};

// Every type must pass the KV-cache token rule; the first that does not gives
// its error.
Status check_kv_types(const std::vector<std::string>& kv_types);

// The whole list is checked first: a refused type ends the A/B before the
// server is touched. "f16" is run with no KV-cache type set, since that is
// what the server uses by default. If a restart or a client build fails, the
// rows so far are dropped and that error is returned; when one of our stops
// had already taken the server down, it is restored to its stock state
// first. Writes one progress line per type to standard output.
Task<Result<DeepResult>> run_deep_ab(std::string base_url, std::string model, std::uint32_t num_ctx,
                                     std::vector<std::string> kv_types, std::uint32_t gen_tokens);

std::vector<std::size_t> fully_on_gpu_rows(const std::vector<KvResult>& rows);
// `candidates` is not empty.
std::size_t pick_best_candidate(std::vector<std::size_t> candidates, const std::vector<KvResult>& rows);
// Among the rows whose generation was measured; rows.size() when there are none.
std::size_t pick_best_kv_result(const std::vector<KvResult>& rows);

}  // namespace kelvane::deep
