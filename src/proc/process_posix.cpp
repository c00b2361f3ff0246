// Children on POSIX: posix_spawnp (PATH lookup; a missing program is reported
// by the spawn itself), standard input inherited, standard output and error
// through pipes drained together by one poll() loop so that a child filling
// either pipe never stalls, then waitpid.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "proc/run_child.hpp"

extern char** environ;

namespace kelvane::proc {
namespace {

std::string os_error_text(int code) {
  return std::generic_category().message(code) + " (os error " + std::to_string(code) + ")";
}

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

struct Pipe {
  Fd read;
  Fd write;
};

// Both ends close on exec: the child gets only the copies that dup2 puts on
// 1 and 2. The ends are kept off 0..2 as well, for a parent started with a
// standard stream closed: a dup2 onto the descriptor a pipe already has would
// leave its close-on-exec flag set.
Result<Pipe> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(os_error_text(errno));
  Pipe p{Fd(fds[0]), Fd(fds[1])};
  for (Fd* end : {&p.read, &p.write}) {
    if (end->get() > 2) continue;
    int moved = ::fcntl(end->get(), F_DUPFD_CLOEXEC, 3);
    if (moved < 0) return fail(os_error_text(errno));
    *end = Fd(moved);
  }
  return p;
}

class SpawnSetup {
 public:
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions_);
    posix_spawnattr_init(&attr_);
  }
  ~SpawnSetup() {
    posix_spawnattr_destroy(&attr_);
    posix_spawn_file_actions_destroy(&actions_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  // Returns 0 or an errno value.
  int prepare(int out_fd, int err_fd) {
    if (int rc = posix_spawn_file_actions_adddup2(&actions_, out_fd, STDOUT_FILENO)) return rc;
    if (int rc = posix_spawn_file_actions_adddup2(&actions_, err_fd, STDERR_FILENO)) return rc;
    // Asio opens its sockets without close-on-exec; a child (and a server it
    // starts detached) must not keep our connections or a listening port.
    if (int rc = posix_spawn_file_actions_addclosefrom_np(&actions_, 3)) return rc;
    // The child starts with no signal blocked, whatever the spawning thread
    // blocks (Asio's internal threads block every signal): an inherited mask
    // would leave it deaf to Ctrl-C and termination. SIGPIPE goes back to its
    // default so that a pipeline inside the child ends quietly when its
    // reader goes away.
    sigset_t none;
    sigemptyset(&none);
    sigset_t pipe_only;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    if (int rc = posix_spawnattr_setsigmask(&attr_, &none)) return rc;
    if (int rc = posix_spawnattr_setsigdefault(&attr_, &pipe_only)) return rc;
    return posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }

  const posix_spawn_file_actions_t* actions() const { return &actions_; }
  const posix_spawnattr_t* attr() const { return &attr_; }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
};

// Reads both pipes to their end. Returns 0 or the errno of a failed poll/read.
int drain(Fd& out_fd, Fd& err_fd, Output& output) {
  pollfd fds[2] = {{out_fd.get(), POLLIN, 0}, {err_fd.get(), POLLIN, 0}};
  std::string* sinks[2] = {&output.out, &output.err};
  int open = 2;
  char buf[64 * 1024];
  while (open > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      } else if (n == 0) {
        fds[i].fd = -1;  // poll skips negative descriptors
        --open;
      } else if (errno != EINTR && errno != EAGAIN) {
        return errno;
      }
    }
  }
  return 0;
}

Result<int> wait_exit(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return fail(os_error_text(errno));
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // Killed by a signal: 128 plus the signal number, so never 0.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 128;
}

}  // namespace

Result<Output> detail::run_child(const std::string& program, const std::vector<std::string>& args) {
  if (program.find('\0') != std::string::npos) return fail("program name holds a NUL byte");
  for (const std::string& arg : args) {
    if (arg.find('\0') != std::string::npos) return fail("argument holds a NUL byte");
  }

  Result<Pipe> out_pipe = make_pipe();
  if (!out_pipe) return out_pipe.failure();
  Result<Pipe> err_pipe = make_pipe();
  if (!err_pipe) return err_pipe.failure();

  SpawnSetup setup;
  if (int rc = setup.prepare(out_pipe->write.get(), err_pipe->write.get())) return fail(os_error_text(rc));

  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  pid_t pid = 0;
  if (int rc = ::posix_spawnp(&pid, program.c_str(), setup.actions(), setup.attr(), argv.data(), environ)) {
    return fail(os_error_text(rc));
  }
  // Our copies of the write ends must go, or the pipes never reach their end.
  out_pipe->write.reset();
  err_pipe->write.reset();

  Output output;
  int read_error = drain(out_pipe->read, err_pipe->read, output);
  // Closing the read ends lets a child that is still writing end (EPIPE)
  // instead of blocking, so the wait below cannot hang after a read failure.
  out_pipe->read.reset();
  err_pipe->read.reset();

  Result<int> code = wait_exit(pid);
  if (read_error != 0) return fail(os_error_text(read_error));
  if (!code) return code.failure();
  output.exit_code = *code;
  return output;
}

}  // namespace kelvane::proc
