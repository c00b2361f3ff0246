/*
 * Builds the stop and start PowerShell scripts as text and runs them through one runner, which
 * turns a failed spawn or a nonzero exit into a failure text and otherwise returns the trimmed
 * printed output. The two script wrappers drop that output and keep only success or the runner's
 * failure.
 */
#include <fmt/format.h>

#include "base/text.hpp"
#include "ollama_ctl/powershell.hpp"
#include "proc/powershell.hpp"

namespace kelvane::ollama_ctl {

std::string stop_script() {
  // Errors from finding and stopping the processes are silenced, so a server that is not running
  // still counts as stopped.
  return "Get-Process 'ollama app','ollama','llama-server' -ErrorAction SilentlyContinue | Stop-Process -Force "
         "-ErrorAction SilentlyContinue; Start-Sleep -Milliseconds 800; 'ok'";
}

std::string start_script(const std::optional<std::string>& kv_type) {
  // The server reads both variables once, at its start, from the environment
  // it inherits from this PowerShell.
  const std::string kv_part = kv_type ? fmt::format("$env:OLLAMA_KV_CACHE_TYPE='{}';", *kv_type)
                                      : std::string("Remove-Item Env:\\OLLAMA_KV_CACHE_TYPE -ErrorAction SilentlyContinue;");
  // With no type, Remove-Item clears any inherited OLLAMA_KV_CACHE_TYPE, so the server does not
  // pick up an earlier setting.
  return fmt::format(
      "$env:OLLAMA_FLASH_ATTENTION='1'; {} Start-Process -WindowStyle Hidden -FilePath 'ollama' -ArgumentList "
      "'serve'; 'started'",
      kv_part);
}

Task<Result<std::string>> run_powershell(std::string script) {
  Result<proc::Output> ran = co_await proc::run_powershell_script(std::move(script));
  if (!ran) co_return fail(fmt::format("spawn powershell: {}", ran.error()));
  // Only the exit code decides failure; standard error printed alongside a zero exit is ignored.
  if (ran->exit_code != 0) co_return fail(fmt::format("powershell failed: {}", decode_trimmed(ran->err)));
  co_return decode_trimmed(ran->out);
}

Task<Status> run_stop_script() {
  Result<std::string> ran = co_await run_powershell(stop_script());
  if (!ran) co_return ran.failure();
  co_return Status{};
}

Task<Status> run_start_script(std::optional<std::string> kv_type) {
  Result<std::string> ran = co_await run_powershell(start_script(kv_type));
  if (!ran) co_return ran.failure();
  co_return Status{};
}

}  // namespace kelvane::ollama_ctl
