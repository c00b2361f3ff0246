#pragma once
// The state folder: where the stand-ins leave what tests look at (pid files,
// request log, recorded environments) and read the knobs tests set (faults,
// canned PowerShell answers). Named by KELVANE_SIM_STATE, else one folder per
// user in the system's temporary folder; see tools/README.md.

#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace sim {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// File names inside the state folder.
namespace state_files {
inline constexpr const char* listening_pid = "ollama.pid";     // pid of the serve that listens now
inline constexpr const char* serve_pid_prefix = "serve-";      // serve-<pid>.pid: one per live serve
inline constexpr const char* serve_env = "serve-env.jsonl";     // environment each serve started with
inline constexpr const char* requests = "requests.jsonl";       // every HTTP request served
inline constexpr const char* server_log = "server.log";         // the server's own log (rotated)
inline constexpr const char* serve_output = "serve-output.log"; // stdout/stderr of a serve started by PowerShell
inline constexpr const char* faults = "faults.json";            // fault knobs of the server
inline constexpr const char* models = "models.json";            // models registered by `ollama create`
inline constexpr const char* create_calls = "create-calls.jsonl";
inline constexpr const char* powershell_answers = "powershell.json";
inline constexpr const char* powershell_calls = "powershell-calls.jsonl";
inline constexpr const char* user_env = "user-env.json";
inline constexpr const char* machine = "machine.json";          // overrides the bundled description
}  // namespace state_files

// The state folder named by KELVANE_SIM_STATE, created when missing. When it is
// unset or empty, `kelvane-sim-<user>` in the system's temporary folder; none
// (after a warning on standard error) when that one is not safe to use.
std::optional<std::filesystem::path> state_dir();

// `name` inside the state folder, or none without one.
std::optional<std::filesystem::path> state_file(const std::string& name);

// Appends one compact JSON line. Best effort: a failed write is dropped, a test
// that needs the line will notice its absence.
void append_json_line(const std::filesystem::path& file, const OrderedJson& line);

// The parsed file; none when it does not exist. Throws std::runtime_error naming
// the file when it cannot be read or parsed.
std::optional<Json> read_json_file(const std::filesystem::path& file);

// Writes the whole file anew through a temporary file and a rename, so readers
// never see half a document. Throws std::runtime_error on failure.
void write_json_file(const std::filesystem::path& file, const Json& value);

// The whole file as bytes; none when it cannot be opened.
std::optional<std::string> read_text_file(const std::filesystem::path& file);

// Writes (or with `append`, adds to) the file; false on failure.
bool write_text_file(const std::filesystem::path& file, const std::string& text, bool append = false);

}  // namespace sim
