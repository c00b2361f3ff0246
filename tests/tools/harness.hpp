#pragma once
// Test helpers for driving the stand-ins as separate processes, the way the
// program under test does: real executables on PATH, pipes for their output.

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace simtest {

struct RunResult {
  int exit_code = -1;
  std::string out, err;
  std::chrono::milliseconds took{0};
};

// Runs `program args...` with its output on pipes, reads both to EOF and waits
// for it. `env` entries are added to (or, with no value, removed from) the
// inherited environment. Gives up after `limit` (exit_code -1 then).
RunResult run(const std::string& program, const std::vector<std::string>& args,
              const std::map<std::string, std::optional<std::string>>& env = {},
              std::chrono::milliseconds limit = std::chrono::seconds(20));

// A TCP port on 127.0.0.1 that was free a moment ago.
int free_port();

// A fresh temporary folder, removed with the object.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Kills every `ollama` whose pid file (serve-<pid>.pid) lies in `state`.
void kill_listed_servers(const std::filesystem::path& state);

// A temporary state folder with the stand-ins first on PATH and
// KELVANE_SIM_STATE pointing at it for every child started from the test.
// Kills the servers it started and every server that left a pid file there
// when it goes, and puts back the environment it changed.
class SimEnv {
 public:
  SimEnv();
  ~SimEnv();
  const std::filesystem::path& state() const { return dir_.path(); }
  int port() const { return port_; }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Starts `ollama serve` in the background (its output to a file) and waits
  // until GET /api/version answers; false when it did not.
  bool start_server(const std::map<std::string, std::optional<std::string>>& env = {});
  bool wait_ready(std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

  // The JSON lines of a state file.
  std::vector<nlohmann::json> lines(const std::string& file) const;
  void write(const std::string& file, const std::string& text) const;
  // A state file's whole text; empty when it is missing.
  std::string text(const std::string& file) const;

 private:
  TempDir dir_;
  int port_;
  std::map<std::string, std::optional<std::string>> saved_;
  std::vector<int> started_;  // pids of the servers start_server forked
};

std::string bin_dir();

}  // namespace simtest
