#pragma once
// The only scripts the PowerShell stand-in carries out, recognised by exact
// comparison. A script that differs by one character is refused, so a program
// that drifts from the texts fails its tests instead of passing against a
// lenient fake.

#include <optional>
#include <string>

namespace sim {

enum class ScriptKind { Stop, Start, GpuName, GpuMemory, ServerLog, SetEnv, Refused };

struct Script {
  ScriptKind kind = ScriptKind::Refused;
  // Start: the KV-cache type assigned, none for the Remove-Item form.
  std::optional<std::string> kv_type;
  // SetEnv: the variable and its value, none for $null.
  std::string env_name;
  std::optional<std::string> env_value;
};

namespace scripts {
extern const std::string stop;
extern const std::string gpu_name;
extern const std::string gpu_memory;
extern const std::string server_log;
// The start script for a KV-cache type (none: the Remove-Item form).
std::string start(const std::optional<std::string>& kv_type);
// The SetEnvironmentVariable script for a value (none: $null).
std::string set_env(const std::string& name, const std::optional<std::string>& value);
}  // namespace scripts

// A KV-cache type or value between the quotes: 1 to 16 of [A-Za-z0-9_].
bool is_token(const std::string& text);

Script classify_script(const std::string& text);

// Short name of a kind for the call log ("stop", "start", ...).
const char* kind_name(ScriptKind kind);

}  // namespace sim
