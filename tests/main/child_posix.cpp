/*
 * Starts the program with fork and execv, with stdin from /dev/null and stdout and stderr on two
 * pipes. It reads both pipes until each closes, then waits for the child and folds its status into
 * ChildResult. The pipes are read together so that a child which fills one cannot stall while the
 * parent reads only the other.
 */
#include "child.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace kelvane::testing {
namespace {

void drain(int out_fd, int err_fd, std::string& out, std::string& err) {
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  std::string* sinks[2] = {&out, &err};
  int open = 2;
  while (open > 0) {
    // Polls without a timeout. Interrupted calls retry; any other error returns with whatever was
    // read so far.
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        // poll ignores a negative descriptor, so a closed pipe drops out while the other is still
        // read.
        fds[i].fd = -1;
        --open;
      }
    }
  }
}

}  // namespace

ChildResult run_child(const std::string& program, const std::vector<std::string>& args, ChildOptions options) {
  ChildResult result;
  int out_pipe[2], err_pipe[2];
  // O_CLOEXEC keeps the pipe ends out of the exec'd program; the dup2 copies on 1 and 2 do not
  // carry that flag.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return result;
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return result;

  std::vector<std::string> argv_text{options.argv0.value_or(program)};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  const pid_t pid = ::fork();
  if (pid == 0) {
    const int null_in = ::open("/dev/null", O_RDONLY);
    ::dup2(null_in, 0);
    ::dup2(out_pipe[1], 1);
    ::dup2(err_pipe[1], 2);
    // Only the three standard descriptors reach the program.
    for (int fd = 3; fd < 1024; ++fd) ::close(fd);
    // The limit is set after the extra descriptors are closed and carries over to the program that
    // execv starts.
    if (options.max_open_files) {
      const rlimit limit{*options.max_open_files, *options.max_open_files};
      ::setrlimit(RLIMIT_NOFILE, &limit);
    }
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (pid < 0) {
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    return result;
  }
  // drain sees end of file only because the parent closed its write ends above; the child's copies
  // close when it exits.
  drain(out_pipe[0], err_pipe[0], result.out, result.err);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

}  // namespace kelvane::testing
