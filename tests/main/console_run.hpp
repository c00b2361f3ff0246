#pragma once
// The built program run as a child against the stand-ins of the model server
// and PowerShell, with the state files the stand-ins leave behind.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tools/harness.hpp"

namespace kelvane::testing {

using EnvChanges = std::map<std::string, std::optional<std::string>>;

// `kelvane --ollama <the stand-in's URL> args...` to its end. The stop script
// of the PowerShell stand-in does not pause, so a --deep run costs only its
// readiness polls.
simtest::RunResult run_kelvane(const simtest::SimEnv& sim, std::vector<std::string> args, EnvChanges env = {});

// Starts the server stand-in and forgets the requests of its readiness
// check, so requests.jsonl shows only what the program sent.
bool start_server(simtest::SimEnv& sim, const EnvChanges& env = {});

// Puts the tests' own machine description (fixed speeds, no jitter) into the
// state folder, where both stand-ins read it.
void use_test_machine(const simtest::SimEnv& sim);

// The file's bytes; none when it does not exist.
std::optional<std::string> read_file(const std::string& path);
void write_file(const std::string& path, const std::string& bytes);

// Every occurrence of `from` in `text` replaced by `to`.
std::string replace_all(std::string text, const std::string& from, const std::string& to);

// The request lines the server stand-in logged, as "METHOD /path".
std::vector<std::string> request_lines(const simtest::SimEnv& sim);

}  // namespace kelvane::testing
