/*
 * Helpers for tests that run the built program as a child process inside a simulated environment.
 * Tests call start_server first, then run_kelvane, then request_lines, which reads the request log
 * that start_server emptied. The remaining functions are small file and string utilities.
 */
#include "console_run.hpp"

#include <filesystem>
#include <fstream>
#include <sstream>

namespace kelvane::testing {

simtest::RunResult run_kelvane(const simtest::SimEnv& sim, std::vector<std::string> args, EnvChanges env) {
  // The server URL goes in front, so the caller's arguments follow it unchanged. args is taken by
  // value, so the caller's vector stays untouched.
  args.insert(args.begin(), {"--ollama", sim.base_url()});
  // emplace leaves in place any value the caller already gave for this key.
  env.emplace("KELVANE_SIM_STOP_PAUSE_MS", "0");
  // The run ends on its own; the harness's give-up is only there for a run
  // that hangs.
  return simtest::run(KELVANE_BINARY, args, env);
}

bool start_server(simtest::SimEnv& sim, const EnvChanges& env) {
  if (!sim.start_server(env)) return false;
  std::error_code ec;
  // The error_code overload makes a missing log file, or a failed removal, a silent no-op instead
  // of a throw.
  std::filesystem::remove(sim.state() / "requests.jsonl", ec);
  return true;
}

void use_test_machine(const simtest::SimEnv& sim) {
  // overwrite_existing lets repeated calls replace an earlier copy. Without an error_code, any
  // other failure throws std::filesystem::filesystem_error.
  std::filesystem::copy_file(std::filesystem::path(KELVANE_GOLDEN_DIR) / "machine.json", sim.state() / "machine.json",
                             std::filesystem::copy_options::overwrite_existing);
}

std::optional<std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened gives nullopt, while an existing empty file gives "".
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  // An empty `from` would match at every position and never end the loop.
  if (from.empty()) return text;
  // The search resumes after the inserted text, so a `to` that contains `from` is not rescanned.
  // For example, "a"→"aa" on "aa" gives "aaaa".
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

std::vector<std::string> request_lines(const simtest::SimEnv& sim) {
  std::vector<std::string> out;
  for (const auto& line : sim.lines("requests.jsonl")) {
    // Each logged line must hold string fields "method" and "path", or get throws.
    out.push_back(line["method"].get<std::string>() + " " + line["path"].get<std::string>());
  }
  return out;
}

}  // namespace kelvane::testing
