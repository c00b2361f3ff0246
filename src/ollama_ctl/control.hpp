#pragma once
// Control of the local model server: stop it, start it with flash attention
// on and a chosen KV-cache type, wait until it answers, and restart it with
// our settings removed. Each step is awaited before the next starts; nothing
// here retries or rolls back.

#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "base/task.hpp"

namespace kelvane::ollama_ctl {

// Readiness attempts of a restart.
inline constexpr unsigned RESTART_ATTEMPTS = 30;

// A KV-cache type must be 1 to 16 ASCII letters, digits or underscores;
// anything else fails with "invalid KV cache type '{}' (expected a token like q8_0)".
Status validate_kv_type(std::string_view kv_type);

// Force-stops the server's processes.
Task<Status> stop_server();

// Starts `ollama serve` hidden with OLLAMA_FLASH_ATTENTION=1 and
// OLLAMA_KV_CACHE_TYPE set to `kv_type`, or removed when there is none. The
// token rule runs first; a refused type starts nothing.
Task<Status> start_server(std::optional<std::string> kv_type);

// Polls GET {base}/api/version up to `attempts` times (4 s each, 1 s pause
// after every failed try). Failure: "ollama did not become ready within {}s",
// or the poll client's build error alone.
Task<Status> wait_ready(std::string base_url, unsigned attempts);

// stop, start, wait_ready with RESTART_ATTEMPTS; errors pass through unchanged.
Task<Status> restart_server(std::string base_url, std::optional<std::string> kv_type);

// restart_server with no KV-cache type; a failure is only reported on
// standard error.
Task<void> restore_default(std::string base_url);

}  // namespace kelvane::ollama_ctl
