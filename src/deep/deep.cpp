#include "deep/deep.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "base/text.hpp"
#include "bench/bench.hpp"
#include "ollama/client.hpp"
#include "ollama_ctl/control.hpp"
#include "platform/console.hpp"

namespace kelvane::deep {
namespace {

// Measures one KV-cache type on a freshly restarted server.
Task<KvResult> measure_row(ollama::OllamaClient client, std::string kv_type, std::string model, std::uint32_t num_ctx,
                           std::uint32_t gen_tokens) {
  KvResult row;
  row.kv_type = std::move(kv_type);
  Result<ollama::ChatResponse> gen =
      co_await ollama::chat(client, model, std::string(bench::GEN_PROMPT), num_ctx, gen_tokens);
  if (gen) {
    row.gpu_fraction = co_await bench::gpu_fraction_from_ps(client, model);
    row.gen_tps = bench::tokens_per_second(gen->eval_count, gen->eval_duration);
  } else {
    row.gen_failed = true;
    row.note = fmt::format("gen failed: {}", gen.error());
  }
  Result<ollama::ChatResponse> prefill = co_await ollama::chat(client, model, bench::prefill_prompt(),
                                                               std::min(num_ctx, bench::PREFILL_CTX_CAP), bench::PREFILL_PREDICT);
  if (prefill) {
    row.prefill_tps = bench::tokens_per_second(prefill->prompt_eval_count, prefill->prompt_eval_duration);
  } else if (!row.note) {
    row.note = fmt::format("prefill failed: {}", prefill.error());
  }
  co_return row;
}

}  // namespace

std::vector<std::string> default_kv_types() { return {DEFAULT_KV_TYPES.begin(), DEFAULT_KV_TYPES.end()}; }

Status check_kv_types(const std::vector<std::string>& kv_types) {
  for (const std::string& kv_type : kv_types) {
    if (Status valid = ollama_ctl::validate_kv_type(kv_type); !valid) return valid;
  }
  return {};
}

Task<Result<DeepResult>> run_deep_ab(std::string base_url, std::string model, std::uint32_t num_ctx,
                                     std::vector<std::string> kv_types, std::uint32_t gen_tokens) {
  // A typo later in the list must not cost the user a stopped server.
  if (Status valid = check_kv_types(kv_types); !valid) co_return valid.failure();
  DeepResult result;
  result.num_ctx = num_ctx;
  // Set once one of our stops went through: from then on the server's state
  // is ours, and an early end puts it back. A first stop that fails has
  // changed nothing of ours, so the server stays as the user left it.
  bool stopped = false;
  for (const std::string& kv_type : kv_types) {
    // The type may come from a request body: shown with its controls escaped.
    platform::out(fmt::format("[kelvane] --deep: restarting Ollama with KV={} ...\n", console_text(kv_type)));
    std::optional<std::string> server_type;
    if (kv_type != bench::STOCK_KV_TYPE) server_type = kv_type;
    // The restart's steps one by one, to know whether the stop went through.
    Status restarted = co_await ollama_ctl::stop_server();
    if (restarted) {
      stopped = true;
      restarted = co_await ollama_ctl::start_server(std::move(server_type));
    }
    if (restarted) restarted = co_await ollama_ctl::wait_ready(base_url, ollama_ctl::RESTART_ATTEMPTS);
    if (!restarted) {
      if (stopped) co_await ollama_ctl::restore_default(base_url);
      co_return restarted.failure();
    }
    // A new client per type: the old connections went down with the server.
    Result<ollama::OllamaClient> client = ollama::ollama_client_new(base_url);
    if (!client) {
      co_await ollama_ctl::restore_default(base_url);
      co_return client.failure();
    }
    result.samples.push_back(co_await measure_row(std::move(*client), kv_type, model, num_ctx, gen_tokens));
  }
  co_await ollama_ctl::restore_default(base_url);
  result.best = pick_best_kv_result(result.samples);
  co_return result;
}

std::vector<std::size_t> fully_on_gpu_rows(const std::vector<KvResult>& rows) {
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (bench::fully_on_gpu(rows[i].gpu_fraction)) out.push_back(i);
  }
  return out;
}

std::size_t pick_best_candidate(std::vector<std::size_t> candidates, const std::vector<KvResult>& rows) {
  std::size_t best = candidates.front();
  for (std::size_t c : candidates) {
    // Equal speeds (and NaN) go to the later row.
    if (!(rows[best].gen_tps > rows[c].gen_tps)) best = c;
  }
  return best;
}

std::size_t pick_best_kv_result(const std::vector<KvResult>& rows) {
  // A failed generation sample leaves zeros that are no measurement: such a
  // row takes no part, and with none measured there is no winner.
  std::vector<std::size_t> measured;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (!rows[i].gen_failed) measured.push_back(i);
  }
  if (measured.empty()) return rows.size();
  std::vector<std::size_t> full = fully_on_gpu_rows(rows);
  std::erase_if(full, [&rows](std::size_t i) { return rows[i].gen_failed; });
  if (!full.empty()) return pick_best_candidate(std::move(full), rows);
  std::size_t best = measured.front();
  for (std::size_t k = 1; k < measured.size(); ++k) {
    const KvResult& b = rows[best];
    const KvResult& r = rows[measured[k]];
    const bool stays = b.gpu_fraction > r.gpu_fraction || (b.gpu_fraction == r.gpu_fraction && b.gen_tps > r.gen_tps);
    if (!stays) best = measured[k];
  }
  return best;
}

}  // namespace kelvane::deep
