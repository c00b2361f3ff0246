// POSIX side of the stand-ins' operating-system helpers.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

#include "os.hpp"

extern char** environ;

namespace sim {

Pid current_pid() { return static_cast<Pid>(::getpid()); }

namespace {

// The state letter of /proc/<pid>/stat ('Z' for a zombie), or 0 when unreadable.
char proc_state(Pid pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return 0;
  auto close = line.rfind(')');
  if (close == std::string::npos || close + 2 >= line.size()) return 0;
  return line[close + 2];
}

// The "Threads:" count of /proc/<pid>/status, or 0 when unreadable.
long proc_threads(Pid pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::strtol(line.c_str() + 8, nullptr, 10);
  }
  return 0;
}

// Closes every descriptor from 3 up except `keep`; async-signal-safe.
void close_descriptors_except(int keep) {
  long max = ::sysconf(_SC_OPEN_MAX);
  if (max < 0 || max > 65536) max = 65536;
#ifdef SYS_close_range
  bool low = keep <= 3 || ::syscall(SYS_close_range, 3U, static_cast<unsigned>(keep - 1), 0U) == 0;
  if (low && ::syscall(SYS_close_range, static_cast<unsigned>(keep + 1), ~0U, 0U) == 0) return;
#endif
  for (int fd = 3; fd < max; ++fd)
    if (fd != keep) ::close(fd);
}

}  // namespace

bool process_running(Pid pid) {
  if (pid <= 0) return false;
  if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) return false;
  char state = proc_state(pid);
  if (state != 'Z' && state != 'X') return true;
  // The main thread of a killed process turns zombie before its other threads
  // have finished exiting, and the process's descriptors (its listening
  // socket among them) stay open until the last one has: until then it still
  // holds its port.
  return proc_threads(pid) > 1;
}

bool process_name_contains(Pid pid, const std::string& needle) {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
  if (!ec) return exe.filename().string().find(needle) != std::string::npos;
  // Without /proc/<pid>/exe (another user's process, say) fall back to the command name.
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string comm;
  std::getline(in, comm);
  return comm.find(needle) != std::string::npos;
}

bool kill_process(Pid pid, int wait_ms) {
  if (!process_running(pid)) return true;
  if (::kill(static_cast<pid_t>(pid), SIGKILL) != 0 && errno != ESRCH) return false;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
  while (process_running(pid)) {
    // Our own child would stay a zombie until reaped; reap it so the pid is gone.
    ::waitpid(static_cast<pid_t>(pid), nullptr, WNOHANG);
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

std::filesystem::path executable_path() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path() : p;
}

std::filesystem::path user_temp_folder(const std::string& prefix, std::string& error) {
  std::error_code ec;
  const std::filesystem::path base = std::filesystem::temp_directory_path(ec);
  if (ec) {
    error = "no temporary folder: " + ec.message();
    return {};
  }
  const uid_t uid = ::geteuid();
  const std::filesystem::path dir = base / (prefix + std::to_string(uid));
  // Made private at once; the temporary folder's sticky bit then keeps anyone
  // else from replacing it.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    error = "cannot create " + dir.string() + ": " + std::strerror(errno);
    return {};
  }
  // lstat: a link that someone left under this name is refused, never followed.
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) {
    error = "cannot read " + dir.string() + ": " + std::strerror(errno);
    return {};
  }
  if (!S_ISDIR(st.st_mode)) {
    error = dir.string() + " is not a folder";
    return {};
  }
  if (st.st_uid != uid) {
    error = dir.string() + " belongs to another user";
    return {};
  }
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) {
    error = "cannot make " + dir.string() + " private: " + std::strerror(errno);
    return {};
  }
  return dir;
}

std::optional<std::filesystem::path> find_on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  if (!path) return std::nullopt;
  std::string all = path;
  std::size_t start = 0;
  while (start <= all.size()) {
    auto end = all.find(':', start);
    if (end == std::string::npos) end = all.size();
    // An empty entry is the current directory. Chosen here rather than by
    // assigning "." to the empty text afterwards: g++ 12 cannot tell at -O3
    // that the literal does not overlap the string it replaces, and warns.
    std::filesystem::path dir =
        end == start ? std::filesystem::path(".") : std::filesystem::path(all.substr(start, end - start));
    auto candidate = dir / name;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
      return candidate;
    start = end + 1;
  }
  return std::nullopt;
}

std::optional<std::string> spawn_detached(const std::filesystem::path& program, const std::vector<std::string>& args,
                                          const std::filesystem::path& output_file) {
  // Everything the child needs is prepared before fork: after it only
  // async-signal-safe calls are allowed.
  std::string out = output_file.empty() ? std::string("/dev/null") : output_file.string();
  std::string prog = program.string();
  std::vector<char*> argv;
  argv.push_back(prog.data());
  std::vector<std::string> copies = args;
  for (auto& a : copies) argv.push_back(a.data());
  argv.push_back(nullptr);

  // The child reports a failed exec through this pipe; a successful exec closes it.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return std::string("pipe: ") + std::strerror(errno);

  pid_t child = ::fork();
  if (child < 0) {
    int err = errno;
    ::close(report[0]);
    ::close(report[1]);
    return std::string("fork: ") + std::strerror(err);
  }
  if (child == 0) {
    // New session: no controlling terminal, no signals from the caller's group.
    ::setsid();
    int in = ::open("/dev/null", O_RDONLY);
    int log = ::open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (in < 0 || log < 0) {
      int err = errno;
      (void)!::write(report[1], &err, sizeof err);
      ::_exit(126);
    }
    // Replacing 0, 1 and 2 drops the caller's pipes, so whoever waits for EOF on
    // them is not held up by the server living on.
    ::dup2(in, 0);
    ::dup2(log, 1);
    ::dup2(log, 2);
    close_descriptors_except(report[1]);
    ::execve(prog.c_str(), argv.data(), environ);
    int err = errno;
    (void)!::write(report[1], &err, sizeof err);
    ::_exit(127);
  }
  ::close(report[1]);
  int err = 0;
  ssize_t got;
  do {
    got = ::read(report[0], &err, sizeof err);
  } while (got < 0 && errno == EINTR);
  ::close(report[0]);
  if (got == static_cast<ssize_t>(sizeof err)) {
    ::waitpid(child, nullptr, 0);
    return "could not start " + prog + ": " + std::strerror(err);
  }
  // Not waited for: the child lives on and is re-parented when we exit.
  return std::nullopt;
}

std::optional<std::string> get_env(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

void set_env(const std::string& name, const std::string& value) { ::setenv(name.c_str(), value.c_str(), 1); }

void unset_env(const std::string& name) { ::unsetenv(name.c_str()); }

void sleep_ms(std::int64_t ms) {
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

std::vector<std::string> utf8_arguments(int argc, char** argv) { return std::vector<std::string>(argv, argv + argc); }

long utc_offset_seconds(std::time_t t) {
  std::tm local{};
  ::localtime_r(&t, &local);
  return local.tm_gmtoff;
}

std::tm utc_tm(std::time_t t) {
  std::tm out{};
  ::gmtime_r(&t, &out);
  return out;
}

void on_stop_request(std::function<void()> on_stop) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // Blocked here, before any worker thread exists, so only the waiting thread sees them.
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread([set, on_stop = std::move(on_stop)] {
    int sig = 0;
    ::sigwait(&set, &sig);
    on_stop();
  }).detach();
}

bool replace_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  return ::rename(from.c_str(), to.c_str()) == 0;
}

std::FILE* open_file(const std::filesystem::path& file, const char* mode) { return std::fopen(file.c_str(), mode); }

void binary_stdout() {}

}  // namespace sim
