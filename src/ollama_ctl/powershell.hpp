#pragma once
// The PowerShell runner and the two server-control scripts. Every build runs
// them; on Linux the PowerShell stand-in answers.

#include <optional>
#include <string>

#include "base/result.hpp"
#include "base/task.hpp"

namespace kelvane::ollama_ctl {

// Runs `powershell -NoProfile -Command <script>`; on success the result is
// what the script printed, made valid UTF-8 and trimmed. Failures:
// "spawn powershell: {}", "powershell failed: {}" with the trimmed standard
// error.
Task<Result<std::string>> run_powershell(std::string script);

// Run the stop or the start script; only success or the runner's failure
// comes back. The KV type has passed the token rule already.
Task<Status> run_stop_script();
Task<Status> run_start_script(std::optional<std::string> kv_type);

// The script texts, exposed for tests.
std::string stop_script();
std::string start_script(const std::optional<std::string>& kv_type);

}  // namespace kelvane::ollama_ctl
