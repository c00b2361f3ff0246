#pragma once
// The console flows the main routine dispatches to. Each ends the process
// itself on its fatal errors.

#include <string>

#include "base/task.hpp"
#include "main/cli.hpp"
#include "ollama/client.hpp"

namespace kelvane {

// profile: the client, the --ollama text as entered, and the command's values.
Task<void> cmd_profile(ollama::OllamaClient client, std::string ollama_text, cli::Profile profile);

// apply: the client and the command's values.
Task<void> cmd_apply(ollama::OllamaClient client, cli::Apply apply);

}  // namespace kelvane
