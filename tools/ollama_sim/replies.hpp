#pragma once
// Reply bodies of the read-only endpoints, field for field in the server's
// struct order, with the fields the client under test ignores included.

#include <string>

#include <nlohmann/json.hpp>

#include "registry.hpp"

namespace sim {

using OJson = nlohmann::ordered_json;

// `details` of a model; /api/ps always writes an empty parent_model.
OJson details_json(const InstalledModel& m, bool for_ps);

// GET /api/tags.
OJson tags_reply(const Registry& registry);

// POST /api/show for one model. Non-verbose replies carry null for the
// tokenizer's arrays, as the server's GGUF reader does.
OJson show_reply(const InstalledModel& m, bool verbose);

// The model's GGUF metadata: generated architecture keys with the description's
// own entries merged over them, keys in ascending byte order.
OJson model_info_json(const ModelFacts& m, bool verbose);

// `parameters` of /api/show: "%-30s %v" lines, strings quoted, lists repeated.
std::string parameters_text(const OJson& parameters);

// {"error": text}.
OJson error_json(const std::string& text);

}  // namespace sim
