/*
 * Asks Windows, through PowerShell scripts, for the GPU's name, its memory size and the backend
 * the local model server chose, each answer optional. Every query goes through run_powershell_opt,
 * which turns any failure or empty output into none. The VRAM text is then parsed, and the log
 * tail is matched by normalize_backend. probe_with_powershell runs the three queries in turn and
 * gathers their answers.
 */
#include "hardware/powershell_queries.hpp"

#include <charconv>

#include "base/text.hpp"
#include "proc/powershell.hpp"

namespace kelvane::hardware {
namespace {

// Sorts adapters by AdapterRAM, largest first, and prints only the first one's name.
constexpr std::string_view k_gpu_name_script =
    "(Get-CimInstance Win32_VideoController | Sort-Object AdapterRAM -Descending | Select-Object -First 1).Name";

// Win32_VideoController.AdapterRAM is a 32-bit field and caps at 4 GiB, so the
// memory size comes from the display-adapter class keys in the registry.
constexpr std::string_view k_vram_script =
    "$best=0; Get-ChildItem "
    "'HKLM:\\SYSTEM\\CurrentControlSet\\Control\\Class\\{4d36e968-e325-11ce-bfc1-08002be10318}' -ErrorAction "
    "SilentlyContinue | ForEach-Object { $v=(Get-ItemProperty $_.PSPath -Name 'HardwareInformation.qwMemorySize' "
    "-ErrorAction SilentlyContinue).'HardwareInformation.qwMemorySize'; if ($v -is [long] -and $v -gt $best) { "
    "$best=$v } }; if ($best -gt 0) { $best }";

// The server's own log says which backend it actually selected.
constexpr std::string_view k_log_script =
    "$log = Join-Path $env:LOCALAPPDATA 'Ollama\\server.log'; if (Test-Path $log) { Get-Content $log -Tail 500 "
    "-ErrorAction SilentlyContinue }";

}  // namespace

Task<std::optional<std::string>> run_powershell_opt(std::string script) {
  Result<proc::Output> ran = co_await proc::run_powershell_script(std::move(script));
  if (!ran || ran->exit_code != 0) co_return std::nullopt;
  std::string text = decode_trimmed(ran->out);
  if (text.empty()) co_return std::nullopt;
  co_return text;
}

Task<std::optional<std::string>> query_gpu_name() { co_return co_await run_powershell_opt(std::string(k_gpu_name_script)); }

std::optional<std::uint64_t> parse_vram_answer(std::string_view text) {
  text = trim(text);
  // One leading '+' is allowed; a '-' or an inner blank fails the digit check below, so
  // "+8589934592" gives 8589934592.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars catches overflow: "18446744073709551616" exceeds the u64 range and gives none.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

Task<std::optional<std::uint64_t>> query_vram_bytes() {
  // The script prints nothing when no key holds a positive long, which comes back here as none.
  const std::optional<std::string> answer = co_await run_powershell_opt(std::string(k_vram_script));
  if (!answer) co_return std::nullopt;
  co_return parse_vram_answer(*answer);
}

Task<std::optional<std::string>> query_backend() {
  const std::optional<std::string> log = co_await run_powershell_opt(std::string(k_log_script));
  if (!log) co_return std::nullopt;
  co_return normalize_backend(*log);
}

// The queries run one after another; a failed query leaves only its own field as none and does not
// affect the others.
Task<HardwareInfo> probe_with_powershell() {
  HardwareInfo info;
  info.gpu_name = co_await query_gpu_name();
  info.vram_bytes = co_await query_vram_bytes();
  info.backend = co_await query_backend();
  info.unified_memory = false;
  co_return info;
}

}  // namespace kelvane::hardware
