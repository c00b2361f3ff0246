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

namespace httplib {
class Client;
}

namespace simtest {

// How long a helper waits for something that comes within moments on an idle
// machine: a child's end, a server's readiness, a reply of the stand-in. It is
// far beyond what the slowest test stage needs with every core busy, so only
// a fault runs into it, and the wait ends as soon as the thing awaited comes.
inline constexpr std::chrono::minutes k_safety_net{5};

struct RunResult {
  int exit_code = -1;
  std::string out, err;
  std::chrono::milliseconds took{0};
};

// Runs `program args...` with its output on pipes, reads both to EOF and waits
// for it. `env` entries are added to (or, with no value, removed from) the
// inherited environment. Gives up after `limit`: the child is killed,
// exit_code is -1 and `err` ends with a line that says so.
RunResult run(const std::string& program, const std::vector<std::string>& args,
              const std::map<std::string, std::optional<std::string>>& env = {},
              std::chrono::milliseconds limit = k_safety_net);

// A client of the stand-in's HTTP side on 127.0.0.1:`port` whose reads and
// writes wait up to k_safety_net, instead of the library's few seconds.
httplib::Client patient_client(int port);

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
  // until GET /api/version answers; false, with a line on standard error, when
  // the server ended first or k_safety_net passed.
  bool start_server(const std::map<std::string, std::optional<std::string>>& env = {});
  // True once GET /api/version answers 200; false when `limit` passed first.
  bool wait_ready(std::chrono::milliseconds limit = k_safety_net) const;

  // The JSON lines of a state file.
  std::vector<nlohmann::json> lines(const std::string& file) const;
  void write(const std::string& file, const std::string& text) const;
  // A state file's whole text; empty when it is missing.
  std::string text(const std::string& file) const;

 private:
  // wait_ready, which also stops when the process `pid` (when not 0) has ended.
  bool poll_ready(std::chrono::milliseconds limit, int pid) const;

  TempDir dir_;
  int port_;
  std::map<std::string, std::optional<std::string>> saved_;
  std::vector<int> started_;  // pids of the servers start_server forked
};

std::string bin_dir();

}  // namespace simtest
