#pragma once
// The `list` command: the installed models with their sizes.

#include <string>

#include "base/task.hpp"
#include "ollama/client.hpp"

namespace kelvane {

// "Installed models:" and one line per model, in the server's order: two
// blanks, the name with its control characters escaped and padded to 28
// characters (never cut), a blank, the size in decimal gigabytes with one
// digit after the point, " GB".
std::string model_list_text(const ollama::TagsResponse& tags);

// Prints model_list_text of GET /api/tags. On failure writes
// "error listing models: {}" to standard error, prints nothing else and ends
// the process with status 1.
Task<void> cmd_list(ollama::OllamaClient client);

}  // namespace kelvane
