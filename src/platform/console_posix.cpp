#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/console_sink.hpp"

namespace kelvane::platform::detail {
namespace {

// A write to a pipe whose reader has gone raises SIGPIPE, which would kill the
// process. The signal is blocked on this thread for the write and a SIGPIPE
// that the write itself raised is taken back, so the process-wide disposition
// (which child processes inherit) stays untouched.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigemptyset(&pipe_set_);
    sigaddset(&pipe_set_, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_set_, &old_mask_);
  }
  ~SigpipeGuard() {
    if (raised_ && !was_pending_) {
      const timespec no_wait{0, 0};
      while (sigtimedwait(&pipe_set_, nullptr, &no_wait) == -1 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
  }
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;

  void note_broken_pipe() { raised_ = true; }

 private:
  sigset_t pipe_set_;
  sigset_t old_mask_;
  bool was_pending_ = false;
  bool raised_ = false;
};

}  // namespace

void write_stream(Stream stream, std::string_view bytes) {
  const int fd = stream == Stream::Output ? STDOUT_FILENO : STDERR_FILENO;
  SigpipeGuard guard;
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EPIPE) guard.note_broken_pipe();
      return;  // dropped: console output has no error path
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void end_process(int status) { std::_Exit(status); }

}  // namespace kelvane::platform::detail
