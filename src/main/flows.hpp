#pragma once
// The console commands that main hands over to. A fatal error inside one
// ends the run right there (fatal() throws ProcessEnd up to main); no later
// step of the command runs.

#include <string>

#include "base/task.hpp"
#include "main/cli.hpp"
#include "ollama/client.hpp"

namespace kelvane {

// profile. Besides the client it gets the --ollama argument as typed: the
// KV-cache A/B builds a fresh client from it after each server restart.
Task<void> cmd_profile(ollama::OllamaClient client, std::string ollama_text, cli::Profile profile);

// apply: the client and the command's values.
Task<void> cmd_apply(ollama::OllamaClient client, cli::Apply apply);

}  // namespace kelvane
