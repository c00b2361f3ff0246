#include "scripts.hpp"

namespace sim {

namespace scripts {

const std::string stop =
    "Get-Process 'ollama app','ollama','llama-server' -ErrorAction SilentlyContinue | Stop-Process -Force "
    "-ErrorAction SilentlyContinue; Start-Sleep -Milliseconds 800; 'ok'";

const std::string gpu_name =
    "(Get-CimInstance Win32_VideoController | Sort-Object AdapterRAM -Descending | Select-Object -First 1).Name";

const std::string gpu_memory =
    "$best=0; Get-ChildItem "
    "'HKLM:\\SYSTEM\\CurrentControlSet\\Control\\Class\\{4d36e968-e325-11ce-bfc1-08002be10318}' -ErrorAction "
    "SilentlyContinue | ForEach-Object { $v=(Get-ItemProperty $_.PSPath -Name 'HardwareInformation.qwMemorySize' "
    "-ErrorAction SilentlyContinue).'HardwareInformation.qwMemorySize'; if ($v -is [long] -and $v -gt $best) { "
    "$best=$v } }; if ($best -gt 0) { $best }";

const std::string server_log =
    "$log = Join-Path $env:LOCALAPPDATA 'Ollama\\server.log'; if (Test-Path $log) { Get-Content $log -Tail 500 "
    "-ErrorAction SilentlyContinue }";

namespace {
const std::string start_head = "$env:OLLAMA_FLASH_ATTENTION='1'; ";
const std::string start_tail = " Start-Process -WindowStyle Hidden -FilePath 'ollama' -ArgumentList 'serve'; 'started'";
const std::string kv_set_head = "$env:OLLAMA_KV_CACHE_TYPE='";
const std::string kv_set_tail = "';";
const std::string kv_remove = "Remove-Item Env:\\OLLAMA_KV_CACHE_TYPE -ErrorAction SilentlyContinue;";
const std::string set_env_head = "[Environment]::SetEnvironmentVariable('";
const std::string set_env_tail = ",'User')";
}  // namespace

// For the type "ABC" the middle becomes "$env:OLLAMA_KV_CACHE_TYPE='ABC';" between start_head and
// start_tail. With no type, the Remove-Item clause takes that place, so the variable is cleared
// rather than left over from an earlier value.
std::string start(const std::optional<std::string>& kv_type) {
  return start_head + (kv_type ? kv_set_head + *kv_type + kv_set_tail : kv_remove) + start_tail;
}

std::string set_env(const std::string& name, const std::optional<std::string>& value) {
  // With the value "1" the text ends in ",'1','User')". With no value the literal $null is written
  // without quotes, which gives the distinct form that match_set_env checks first.
  return set_env_head + name + "'," + (value ? "'" + *value + "'" : std::string("$null")) + set_env_tail;
}

}  // namespace scripts

bool is_token(const std::string& text) {
  // Empty text and text longer than 16 characters are rejected before scanning. Only ASCII
  // letters, digits and underscore pass, so a quote can never appear inside a token and close the
  // quoted value early.
  if (text.empty() || text.size() > 16) return false;
  for (char c : text) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

namespace {

bool starts_with(const std::string& s, const std::string& p) { return s.size() >= p.size() && s.compare(0, p.size(), p) == 0; }
bool ends_with(const std::string& s, const std::string& p) {
  return s.size() >= p.size() && s.compare(s.size() - p.size(), p.size(), p) == 0;
}

// The templated scripts are recognised by cutting out the variable part and
// rebuilding the whole text from it: only an exact rebuild counts.
std::optional<Script> match_start(const std::string& text) {
  if (text == scripts::start(std::nullopt)) return Script{ScriptKind::Start, std::nullopt, {}, {}};
  const std::string head = "$env:OLLAMA_FLASH_ATTENTION='1'; $env:OLLAMA_KV_CACHE_TYPE='";
  if (!starts_with(text, head)) return std::nullopt;
  // The token is everything up to the first quote after head, e.g. "ABC" from "...TYPE='ABC';
  // Start-Process...". The later comparison with scripts::start(token) rejects any difference
  // after that quote.
  auto quote = text.find('\'', head.size());
  if (quote == std::string::npos) return std::nullopt;
  std::string token = text.substr(head.size(), quote - head.size());
  if (!is_token(token) || text != scripts::start(token)) return std::nullopt;
  return Script{ScriptKind::Start, token, {}, {}};
}

std::optional<Script> match_set_env(const std::string& text) {
  // Each variable name is tried in turn, and a text that fits neither name falls through to
  // nullopt.
  for (const char* name : {"OLLAMA_FLASH_ATTENTION", "OLLAMA_KV_CACHE_TYPE"}) {
    if (text == scripts::set_env(name, std::nullopt)) return Script{ScriptKind::SetEnv, {}, name, std::nullopt};
    std::string head = "[Environment]::SetEnvironmentVariable('" + std::string(name) + "','";
    if (!starts_with(text, head) || !ends_with(text, "','User')")) continue;
    // The value is the text between head and the closing "','User')". It counts only if it is a
    // token and rebuilding from it reproduces the input exactly.
    std::string value = text.substr(head.size(), text.size() - head.size() - std::string("','User')").size());
    if (is_token(value) && text == scripts::set_env(name, value)) return Script{ScriptKind::SetEnv, {}, name, value};
  }
  return std::nullopt;
}

}  // namespace

Script classify_script(const std::string& text) {
  // Fixed texts are checked before the templates. Text that matches nothing returns the default
  // Script, whose kind is Refused.
  if (text == scripts::stop) return Script{ScriptKind::Stop, {}, {}, {}};
  if (text == scripts::gpu_name) return Script{ScriptKind::GpuName, {}, {}, {}};
  if (text == scripts::gpu_memory) return Script{ScriptKind::GpuMemory, {}, {}, {}};
  if (text == scripts::server_log) return Script{ScriptKind::ServerLog, {}, {}, {}};
  if (auto s = match_start(text)) return *s;
  if (auto s = match_set_env(text)) return *s;
  return Script{};
}

const char* kind_name(ScriptKind kind) {
  switch (kind) {
    case ScriptKind::Stop: return "stop";
    case ScriptKind::Start: return "start";
    case ScriptKind::GpuName: return "gpu_name";
    case ScriptKind::GpuMemory: return "gpu_memory";
    case ScriptKind::ServerLog: return "server_log";
    case ScriptKind::SetEnv: return "set_env";
    // Refused, and any other value, map to "refused", the same label main logs for rejected
    // argument lists.
    default: return "refused";
  }
}

}  // namespace sim
