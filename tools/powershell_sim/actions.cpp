#include "actions.hpp"

#include <filesystem>
#include <sstream>
#include <vector>

#include "machine.hpp"
#include "os.hpp"
#include "state.hpp"

namespace sim {

namespace {

std::string line(const std::string& text) { return text + "\r\n"; }

std::string from_hex(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

// How many scripts of this kind ran before, as powershell-calls.jsonl tells.
std::int64_t earlier_calls(ScriptKind kind) {
  auto file = state_file(state_files::powershell_calls);
  auto text = file ? read_text_file(*file) : std::nullopt;
  if (!text) return 0;
  std::int64_t count = 0;
  std::istringstream lines(*text);
  for (std::string l; std::getline(lines, l);) {
    auto doc = Json::parse(l, nullptr, false);
    if (!doc.is_discarded() && doc.is_object() && doc.value("kind", "") == kind_name(kind)) ++count;
  }
  return count;
}

// A canned answer for this kind of script from powershell.json, if the test set
// one. "after" lets that many scripts of the kind run for real first, so a
// test can fail, say, only the third start.
std::optional<ActionResult> canned(ScriptKind kind) {
  auto file = state_file(state_files::powershell_answers);
  if (!file) return std::nullopt;
  auto doc = read_json_file(*file);
  if (!doc || !doc->contains(kind_name(kind))) return std::nullopt;
  const auto& a = (*doc)[kind_name(kind)];
  if (a.contains("after") && earlier_calls(kind) < a.value("after", std::int64_t{0})) return std::nullopt;
  ActionResult r;
  r.exit_code = a.value("exit", 0);
  r.out = a.contains("stdout_hex") ? from_hex(a.value("stdout_hex", "")) : a.value("stdout", "");
  r.err = a.value("stderr", "");
  return r;
}

// How long the stop waits for a killed server to be gone: until then it may
// still hold its port. A killed process always goes, so this only bounds a
// stop that something else holds up; it is far beyond what a machine with
// every core busy needs.
constexpr int k_kill_wait_ms = 5 * 60 * 1000;

std::int64_t stop_pause_ms() {
  auto v = get_env("KELVANE_SIM_STOP_PAUSE_MS");
  if (!v || v->empty()) return 800;
  try {
    return std::stoll(*v);
  } catch (const std::exception&) {
    return 800;
  }
}

ActionResult stop() {
  // Stop-Process -Force on every process named ollama: each live serve left a
  // pid file; a pid whose process is no longer an ollama is stale and skipped.
  if (auto dir = state_dir()) {
    std::error_code ec;
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(*dir, ec)) {
      std::string name = entry.path().filename().string();
      if (name.rfind(state_files::serve_pid_prefix, 0) == 0 && entry.path().extension() == ".pid")
        files.push_back(entry.path());
    }
    for (const auto& f : files) {
      auto text = read_text_file(f);
      Pid pid = 0;
      try {
        pid = text ? std::stoll(*text) : 0;
      } catch (const std::exception&) {
      }
      if (pid > 0 && process_running(pid) && process_name_contains(pid, "ollama")) kill_process(pid, k_kill_wait_ms);
      std::filesystem::remove(f, ec);
    }
    std::filesystem::remove(*dir / state_files::listening_pid, ec);
  }
  sleep_ms(stop_pause_ms());
  return ActionResult{0, line("ok"), {}};
}

ActionResult start(const std::optional<std::string>& kv_type) {
  // As in PowerShell: the assignments change this process's environment, which
  // the started server inherits.
  set_env("OLLAMA_FLASH_ATTENTION", "1");
  if (kv_type) set_env("OLLAMA_KV_CACHE_TYPE", *kv_type);
  else unset_env("OLLAMA_KV_CACHE_TYPE");

  ActionResult r{0, {}, {}};
  // A failing Start-Process is a non-terminating error: the script goes on to
  // print 'started' and ends with status 0.
  auto program = find_on_path("ollama");
  if (!program) {
    r.err = line("Start-Process : This command cannot be run due to the error: The system cannot find the file "
                 "specified.");
  } else {
    auto out = state_file(state_files::serve_output);
    if (auto error = spawn_detached(*program, {"serve"}, out ? *out : std::filesystem::path()))
      r.err = line("Start-Process : This command cannot be run due to the error: " + *error);
  }
  r.out = line("started");
  return r;
}

std::string tail_lines(const std::string& text, std::size_t count) {
  std::vector<std::string> lines;
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto eol = text.find('\n', pos);
    std::string l = text.substr(pos, eol == std::string::npos ? std::string::npos : eol - pos);
    if (!l.empty() && l.back() == '\r') l.pop_back();
    lines.push_back(l);
    pos = eol == std::string::npos ? text.size() : eol + 1;
  }
  std::string out;
  std::size_t first = lines.size() > count ? lines.size() - count : 0;
  for (std::size_t i = first; i < lines.size(); ++i) out += line(lines[i]);
  return out;
}

ActionResult server_log(const Machine& machine) {
  // The log of the last simulated server run when there was one; otherwise the
  // description's lines stand for the log an earlier run left behind.
  if (auto file = state_file(state_files::server_log)) {
    if (auto text = read_text_file(*file)) return ActionResult{0, tail_lines(*text, 500), {}};
  }
  std::string out;
  for (const auto& l : machine.log_lines) {
    if (l.rfind("msg=", 0) == 0) out += line("time=2025-11-03T21:10:01.530+01:00 level=INFO source=types.go:42 " + l);
    else out += line(l);
  }
  return ActionResult{0, out, {}};
}

ActionResult set_env(const Script& s) {
  auto file = state_file(state_files::user_env);
  if (!file)
    return ActionResult{1, {}, line("Exception calling \"SetEnvironmentVariable\": no state folder")};
  nlohmann::json env = nlohmann::json::object();
  if (auto doc = read_json_file(*file); doc && doc->is_object()) env = *doc;
  if (s.env_value) env[s.env_name] = *s.env_value;
  else env.erase(s.env_name);
  write_json_file(*file, env);
  return ActionResult{0, {}, {}};
}

}  // namespace

ActionResult run_script(const Script& script) {
  try {
    if (auto answer = canned(script.kind)) return *answer;
    switch (script.kind) {
      case ScriptKind::Stop: return stop();
      case ScriptKind::Start: return start(script.kv_type);
      case ScriptKind::SetEnv: return set_env(script);
      case ScriptKind::GpuName: {
        Machine m = load_machine();
        return ActionResult{0, m.gpu_name.empty() ? std::string() : line(m.gpu_name), {}};
      }
      case ScriptKind::GpuMemory: {
        Machine m = load_machine();
        return ActionResult{0, m.registry_memory_bytes ? line(std::to_string(m.registry_memory_bytes)) : std::string(), {}};
      }
      case ScriptKind::ServerLog: return server_log(load_machine());
      default: break;
    }
  } catch (const std::exception& e) {
    return ActionResult{1, {}, line(std::string("powershell stand-in: ") + e.what())};
  }
  return ActionResult{1, {}, line("powershell stand-in: script not recognised")};
}

}  // namespace sim
