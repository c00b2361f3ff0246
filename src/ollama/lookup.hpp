#pragma once
// Two lookups over model-server replies: a model's native context length and
// its entry in the running-model list. They work only on replies already
// read and never fail: a lookup finds its answer or finds nothing.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "ollama/records.hpp"

namespace kelvane::ollama {

// The first key of model_info (ascending byte order) that ends in
// ".context_length" decides: its value when it is a non-negative integer,
// otherwise none. None when no key qualifies.
std::optional<std::uint64_t> native_context_length(const ShowResponse& show);

// The first entry whose name equals the tag or begins with the tag's base
// (its text before the first ":"); none when nothing matches.
std::optional<PsModel> find_running_model(std::vector<PsModel> models, std::string_view tag);

}  // namespace kelvane::ollama
