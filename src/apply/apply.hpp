#pragma once
// Apply: a Modelfile is saved in the user's home folder, `ollama create`
// turns it into the tuned model, and the server's settings are stored as
// user environment variables so later server starts pick them up. Prints
// nothing; reports the steps it completed, or the first failure. Nothing is
// rolled back.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "base/task.hpp"

namespace kelvane::apply {

struct ApplyParams {
  std::string model;
  std::uint32_t num_ctx = 0;
  std::optional<std::string> kv_type;  // absent or "f16": the stock setting
  bool flash_attention = true;
};

struct ApplyOutcome {
  std::string tuned_model;
  std::vector<std::string> steps;  // in the order they ran
};

Task<Result<ApplyOutcome>> apply_tuned_model(ApplyParams params);

// Persists OLLAMA_FLASH_ATTENTION (when asked) and sets or clears
// OLLAMA_KV_CACHE_TYPE; returns its steps.
Task<Result<std::vector<std::string>>> persist_env(bool flash_attention, std::optional<std::string> kv_type);

// [Environment]::SetEnvironmentVariable(name, value or $null, 'User') through
// PowerShell. Failures: "spawn powershell: {}", "set env {}: {}".
Task<Status> set_user_env_var(std::string name, std::optional<std::string> value);

// The refusal of a tag that could not safely become a file name or a
// Modelfile line; nothing otherwise.
std::optional<std::string> check_model_tag(std::string_view model);

// Why `ollama create` failed, from its standard error: its "Error: ..." line
// (and any lines after it), without the progress display that comes
// before. Without such a line, the whole output without its terminal
// control sequences. Decoded leniently as UTF-8 and trimmed; empty for empty
// output.
std::string create_failure_text(std::string_view err);

}  // namespace kelvane::apply
