/*
 * Scans model-server replies: the model_info keys for a context length, and the running models for
 * a tag.
 */
#include "ollama/lookup.hpp"

namespace kelvane::ollama {
namespace {

constexpr std::string_view k_context_suffix = ".context_length";

}  // namespace

std::optional<std::uint64_t> native_context_length(const ShowResponse& show) {
  for (const auto& [key, value] : show.model_info) {
    // Shorter keys are skipped so that key.size() minus the suffix size cannot wrap around.
    if (key.size() < k_context_suffix.size()) continue;
    if (std::string_view(key).substr(key.size() - k_context_suffix.size()) != k_context_suffix) continue;
    if (value.is_uint()) return value.as_uint();
    return std::nullopt;
  }
  return std::nullopt;
}

std::optional<PsModel> find_running_model(std::vector<PsModel> models, std::string_view tag) {
  // Without ":" the base is the whole tag; "llama3:8b" gives "llama3".
  const std::string_view base = tag.substr(0, tag.find(':'));
  for (auto& m : models) {
    if (m.name == tag || std::string_view(m.name).starts_with(base)) return std::move(m);
  }
  return std::nullopt;
}

}  // namespace kelvane::ollama
