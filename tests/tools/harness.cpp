/*
 * Drives the programs in bin_dir() as real child processes for tests. run spawns one with a merged
 * environment, reads its stdout and stderr through pipes to EOF within a time limit, and reaps it.
 * SimEnv puts those programs first on PATH, points KELVANE_SIM_STATE and OLLAMA_HOST at its own
 * temporary folder and free port, and remembers the earlier values; start_server forks ollama
 * serve and polls GET /api/version until it answers. On destruction SimEnv kills the servers it
 * forked and those named by serve-<pid>.pid files in its folder, then restores the variables; only
 * after that does its TempDir member remove the folder.
 */
#include "harness.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include <httplib.h>

// The process environment, copied by run so that the child gets the test's variables plus its
// overrides.
extern char** environ;

namespace simtest {

// The folder of the test programs, fixed at build time by a compile definition.
std::string bin_dir() { return KELVANE_SIM_BIN_DIR; }

RunResult run(const std::string& program, const std::vector<std::string>& args,
              const std::map<std::string, std::optional<std::string>>& env, std::chrono::milliseconds limit) {
  RunResult r;
  // A map keyed by name, so an override replaces an inherited value and the child's environment
  // comes out sorted; entries without '=' are dropped.
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq != std::string::npos) vars[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : env) {
    // An override with no value removes the variable, even one the test process itself has.
    if (v) vars[k] = *v;
    else vars.erase(k);
  }
  std::vector<std::string> env_text;
  for (const auto& [k, v] : vars) env_text.push_back(k + "=" + v);
  // These pointers point into env_text, which must stay unchanged until the spawn is done.
  std::vector<char*> envp;
  for (auto& s : env_text) envp.push_back(s.data());
  envp.push_back(nullptr);

  // A bare name is looked up in bin_dir(), not on PATH; posix_spawn does no search, so a path
  // containing a slash is used as given.
  std::string path = program.find('/') == std::string::npos ? bin_dir() + "/" + program : program;
  std::vector<std::string> argv_text = {path};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : argv_text) argv.push_back(s.data());
  argv.push_back(nullptr);

  int out[2], err[2];
  // O_CLOEXEC keeps the parent's pipe ends out of every other child; only the dup2 copies on 1 and
  // 2 reach this one, so EOF comes once it and its heirs close them. On failure r keeps exit_code
  // -1 and empty output.
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return r;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  // posix_spawn returns an error number instead of setting errno; the start time is taken first,
  // so the limit also covers the spawn.
  int rc = posix_spawn(&pid, path.c_str(), &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  ::close(err[1]);
  // Both write ends were closed just above in both cases; otherwise the reads below would never
  // see EOF.
  if (rc != 0) {
    ::close(out[0]);
    ::close(err[0]);
    return r;
  }
  // Both streams to EOF: a grandchild that kept them open would hold us here.
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* sinks[2] = {&r.out, &r.err};
  int open = 2;
  bool timed_out = false;
  while (open > 0) {
    // The time left is measured from start on each pass, so limit bounds the whole run, not each
    // poll.
    auto left = limit - std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    // A poll timeout or an interrupted poll only loops back; the next pass then finds no time left
    // and stops.
    if (::poll(fds, 2, static_cast<int>(left.count())) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      // A closed stream has fd -1, which poll ignores; POLLHUP without POLLIN still leads to a
      // read, which returns 0 at EOF.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[4096];
      // Zero means EOF and a negative result means an error; either one closes that stream.
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      } else {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  for (auto& f : fds)
    if (f.fd >= 0) ::close(f.fd);
  // The child is killed only when time ran out, but it is reaped in either case so that no zombie
  // is left.
  if (timed_out) ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  r.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  // A child ended by a signal, or killed here, keeps exit_code -1.
  if (!timed_out && WIFEXITED(status)) r.exit_code = WEXITSTATUS(status);
  if (timed_out) {
    r.err += "\n[test harness] " + path + " had not ended after " +
             std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count()) + " s: killed\n";
  }
  return r;
}

httplib::Client patient_client(int port) {
  httplib::Client c("127.0.0.1", port);
  // A k_safety_net of five minutes gives 300 s for both timeouts.
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(k_safety_net).count();
  c.set_read_timeout(seconds, 0);
  c.set_write_timeout(seconds, 0);
  return c;
}

int free_port() {
  // Picked below the kernel's ephemeral range (32768 and up on Linux), so a
  // port handed out for a bind to port 0 in a parallel test can never be the
  // one this test is about to give its server.
  static std::mt19937 rng{std::random_device{}()};
  std::uniform_int_distribution<int> pick(20000, 32767);
  for (;;) {
    const int port = pick(rng);
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    // A successful bind shows that the port was unused at that moment; the socket is closed at
    // once so the server can take the port.
    const bool free = ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(s);
    if (free) return port;
  }
}

TempDir::TempDir() {
  std::random_device rd;
  // The pid and a random number keep apart the folders of parallel test processes and of several
  // TempDirs in one process.
  path_ = std::filesystem::temp_directory_path() / ("kelvane-sim-test-" + std::to_string(::getpid()) + "-" +
                                                    std::to_string(rd()));
  std::filesystem::create_directories(path_);
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code form keeps the destructor from throwing when removal fails.
  std::filesystem::remove_all(path_, ec);
}

namespace {

// The variables a SimEnv sets or removes; each goes back to its earlier value
// when the SimEnv goes, so one made inside another's lifetime hands the outer
// one its own folder and port back.
constexpr const char* k_sim_variables[] = {"PATH",
                                           "KELVANE_SIM_STATE",
                                           "OLLAMA_HOST",
                                           "KELVANE_SIM_STOP_PAUSE_MS",
                                           "KELVANE_SIM_MACHINE",
                                           "OLLAMA_FLASH_ATTENTION",
                                           "OLLAMA_KV_CACHE_TYPE"};

// Whether our child `pid` has ended. It is left unreaped: the SimEnv's
// destructor reaps it.
bool has_ended(int pid) {
  siginfo_t info{};
  // WNOWAIT leaves the child waitable; with WNOHANG and no ended child, si_pid stays 0 from the
  // zeroed info.
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}

}  // namespace

SimEnv::SimEnv() : port_(free_port()) {
  for (const char* name : k_sim_variables) {
    const char* v = std::getenv(name);
    // An unset variable is remembered as nullopt so that the destructor unsets it again.
    saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
  }
  // The earlier PATH is kept after bin_dir(), so other tools are still found.
  const char* p = std::getenv("PATH");
  ::setenv("PATH", (bin_dir() + ":" + (p ? p : "")).c_str(), 1);
  ::setenv("KELVANE_SIM_STATE", dir_.path().c_str(), 1);
  ::setenv("OLLAMA_HOST", ("127.0.0.1:" + std::to_string(port_)).c_str(), 1);
  ::setenv("KELVANE_SIM_STOP_PAUSE_MS", "20", 1);
  ::unsetenv("KELVANE_SIM_MACHINE");
  ::unsetenv("OLLAMA_FLASH_ATTENTION");
  ::unsetenv("OLLAMA_KV_CACHE_TYPE");
}

// Only serve-*.pid files count, and a pid is killed only when /proc names its process ollama, so a
// pid that now belongs to another program is left alone.
void kill_listed_servers(const std::filesystem::path& state) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(state, ec)) {
    std::string name = entry.path().filename().string();
    if (name.rfind("serve-", 0) != 0 || entry.path().extension() != ".pid") continue;
    std::ifstream in(entry.path());
    long pid = 0;
    std::string name_of_process;
    if (in >> pid && pid > 0 && (std::ifstream("/proc/" + std::to_string(pid) + "/comm") >> name_of_process) &&
        name_of_process == "ollama") {
      ::kill(static_cast<pid_t>(pid), SIGKILL);
      ::waitpid(static_cast<pid_t>(pid), nullptr, 0);
    }
  }
}

SimEnv::~SimEnv() {
  // The servers started here are our children: one not yet reaped cannot have
  // handed its pid on, and it goes even when it wrote no pid file.
  for (pid_t pid : started_) {
    // A nonzero result means the child was reaped just now or cannot be waited for; 0 means it
    // still runs, so it is killed and reaped.
    if (::waitpid(pid, nullptr, WNOHANG) != 0) continue;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  // Next come the servers that wrote pid files, including ones this object did not fork.
  kill_listed_servers(dir_.path());
  for (const auto& [name, value] : saved_) {
    if (value) ::setenv(name.c_str(), value->c_str(), 1);
    else ::unsetenv(name.c_str());
  }
}

// The child applies the env overrides only to itself, sends its output to test-serve.log in the
// state folder and execs bin_dir()/ollama serve; exit status 127 reports a failed exec.
bool SimEnv::start_server(const std::map<std::string, std::optional<std::string>>& env) {
  pid_t pid = ::fork();
  if (pid == 0) {
    for (const auto& [k, v] : env) {
      if (v) ::setenv(k.c_str(), v->c_str(), 1);
      else ::unsetenv(k.c_str());
    }
    int log = ::open((dir_.path() / "test-serve.log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    ::dup2(log, 1);
    ::dup2(log, 2);
    std::string prog = bin_dir() + "/ollama";
    ::execl(prog.c_str(), prog.c_str(), "serve", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  if (pid < 0) return false;
  // The pid is recorded before the wait, so the destructor kills the server even when it never
  // became ready.
  started_.push_back(pid);
  // Passing the pid ends the wait early once the server has exited.
  if (poll_ready(k_safety_net, pid)) return true;
  std::fprintf(stderr, "[test harness] ollama serve (pid %d) did not answer GET /api/version on port %d: %s\n", pid,
               port_, has_ended(pid) ? "it ended" : "gave up waiting");
  return false;
}

// A pid of 0 turns off the exit check, for servers this object did not fork.
bool SimEnv::wait_ready(std::chrono::milliseconds limit) const { return poll_ready(limit, 0); }

bool SimEnv::poll_ready(std::chrono::milliseconds limit, int pid) const {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    // A fresh client with a 200 ms connect timeout on each try, retried every 20 ms until the
    // deadline.
    httplib::Client c("127.0.0.1", port_);
    c.set_connection_timeout(0, 200000);
    if (auto res = c.Get("/api/version"); res && res->status == 200) return true;
    if (pid > 0 && has_ended(pid)) return false;  // it will never answer
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

std::vector<nlohmann::json> SimEnv::lines(const std::string& file) const {
  std::vector<nlohmann::json> out;
  std::ifstream in(dir_.path() / file);
  std::string line;
  // Blank lines are skipped; a malformed line makes nlohmann::json::parse throw, and a missing
  // file gives an empty list.
  while (std::getline(in, line))
    if (!line.empty()) out.push_back(nlohmann::json::parse(line));
  return out;
}

void SimEnv::write(const std::string& file, const std::string& text) const {
  // Replaces the file's content, written byte for byte.
  std::ofstream(dir_.path() / file, std::ios::binary) << text;
}

std::string SimEnv::text(const std::string& file) const {
  std::ifstream in(dir_.path() / file, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace simtest
