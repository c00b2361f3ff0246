// The console streams with standard output or standard error pointed at a
// pipe: when bytes reach the system, and that a dead reader costs nothing.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/console.hpp"

namespace kelvane::platform {
namespace {

// Points descriptor `fd` at a fresh pipe for the life of the object.
class Capture {
 public:
  explicit Capture(int fd) : fd_(fd) {
    int ends[2];
    EXPECT_EQ(::pipe(ends), 0);
    read_end_ = ends[0];
    ::fcntl(read_end_, F_SETFL, O_NONBLOCK);
    saved_ = ::dup(fd_);
    ::dup2(ends[1], fd_);
    ::close(ends[1]);
  }
  ~Capture() {
    ::dup2(saved_, fd_);
    ::close(saved_);
    if (read_end_ >= 0) ::close(read_end_);
  }

  // What has reached the pipe so far.
  std::string take() {
    std::string got;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(read_end_, buffer, sizeof buffer)) > 0) got.append(buffer, static_cast<std::size_t>(n));
    return got;
  }

  void close_reader() {
    ::close(read_end_);
    read_end_ = -1;
  }

 private:
  int fd_;
  int saved_ = -1;
  int read_end_ = -1;
};

TEST(Console, StandardOutputGoesOutLineByLine) {
  Capture capture(STDOUT_FILENO);
  out("partial");
  EXPECT_EQ(capture.take(), "");
  out(" line\nsecond\nthird");
  EXPECT_EQ(capture.take(), "partial line\nsecond\n");
  out("\n");
  EXPECT_EQ(capture.take(), "third\n");
}

TEST(Console, StandardErrorIsNotBuffered) {
  Capture capture(STDERR_FILENO);
  err("no newline yet");
  EXPECT_EQ(capture.take(), "no newline yet");
}

TEST(Console, LinesWrittenFromManyThreadsStayWhole) {
  Capture capture(STDOUT_FILENO);
  // Kept below the pipe's capacity (64 KiB), as nothing reads while they write.
  const std::string line = std::string(200, 'x') + "\n";
  std::vector<std::thread> writers;
  for (int t = 0; t < 8; ++t) {
    writers.emplace_back([&] {
      for (int i = 0; i < 25; ++i) out(line);
    });
  }
  for (std::thread& w : writers) w.join();
  const std::string got = capture.take();
  ASSERT_EQ(got.size(), line.size() * 8 * 25);
  for (std::size_t at = 0; at < got.size(); at += line.size()) {
    ASSERT_EQ(got.compare(at, line.size(), line), 0) << "torn line at byte " << at;
  }
}

TEST(Console, WritingToAPipeWithoutReaderIsDropped) {
  // Without care the first write raises SIGPIPE and ends this test program.
  Capture capture(STDERR_FILENO);
  capture.close_reader();
  err("nobody reads this\n");
  Capture out_capture(STDOUT_FILENO);
  out_capture.close_reader();
  out("nor this\n");
  SUCCEED();
}

TEST(Console, ExitProcessFlushesThePendingLineAndEndsWithTheStatus) {
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(ends[1], STDOUT_FILENO);
    out("done\nno newline");
    exit_process(7);
  }
  ::close(ends[1]);
  std::string got;
  char buffer[256];
  ssize_t n;
  while ((n = ::read(ends[0], buffer, sizeof buffer)) > 0) got.append(buffer, static_cast<std::size_t>(n));
  ::close(ends[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 7);
  EXPECT_EQ(got, "done\nno newline");
}

}  // namespace
}  // namespace kelvane::platform
