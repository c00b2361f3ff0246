#include "proc/process.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kelvane::proc {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

// Task<Result<T>> cannot be handed to co_spawn directly (its result has no
// default value), so the tests await it inside a void coroutine.
Task<void> run_into(std::string program, std::vector<std::string> args, std::optional<Result<Output>>* out) {
  out->emplace(co_await run(std::move(program), std::move(args)));
}

// Runs `run` to its end on an io_context of its own (so through the blocking pool).
Result<Output> run_on_io(std::string program, std::vector<std::string> args) {
  asio::io_context io;
  std::optional<Result<Output>> got;
  asio::co_spawn(io, run_into(std::move(program), std::move(args), &got), asio::detached);
  io.run();
  if (!got) return fail("the coroutine did not finish");
  return std::move(*got);
}

Result<Output> sh(std::string script, std::vector<std::string> extra = {}) {
  std::vector<std::string> args = {"-c", std::move(script), "sh"};
  args.insert(args.end(), extra.begin(), extra.end());
  return run_on_io("sh", std::move(args));
}

std::vector<std::string> split_nul(const std::string& s) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\0') {
      out.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

class ProcTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "kelvane-proc-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path dir_;
};

TEST_F(ProcTest, ReportsTheExitCode) {
  struct Row {
    const char* name;
    const char* script;
    int want;
  };
  const Row rows[] = {
      {"success", "exit 0", 0},
      {"failure", "exit 3", 3},
      {"largest code", "exit 255", 255},
      {"terminated by a signal", "kill -TERM $$; sleep 5", 128 + 15},
      {"killed", "kill -KILL $$", 128 + 9},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Result<Output> r = sh(row.script);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->exit_code, row.want);
  }
}

TEST_F(ProcTest, CapturesLargeOutputOnBothStreams) {
  // 1 MiB on each stream, far beyond a pipe's buffer: a reader that waits on
  // one stream while the child fills the other would hang here.
  struct Row {
    const char* name;
    const char* script;
  };
  const Row rows[] = {
      {"stderr first", "head -c 1048576 /dev/zero | tr '\\0' e >&2; head -c 1048576 /dev/zero | tr '\\0' o"},
      {"stdout first", "head -c 1048576 /dev/zero | tr '\\0' o; head -c 1048576 /dev/zero | tr '\\0' e >&2"},
      {"interleaved",
       "i=0; while [ $i -lt 64 ]; do head -c 16384 /dev/zero | tr '\\0' o; "
       "head -c 16384 /dev/zero | tr '\\0' e >&2; i=$((i+1)); done"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Result<Output> r = sh(row.script);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->exit_code, 0);
    EXPECT_EQ(r->out, std::string(1 << 20, 'o'));
    EXPECT_EQ(r->err, std::string(1 << 20, 'e'));
  }
}

TEST_F(ProcTest, KeepsOutputBytesAsTheyAre) {
  Result<Output> r = sh(R"(printf 'a\377\000\r\n'; printf 'b\r\n' >&2; exit 1)");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->out, std::string("a\xff\0\r\n", 5));
  EXPECT_EQ(r->err, "b\r\n");
  EXPECT_EQ(r->exit_code, 1);
}

TEST_F(ProcTest, PassesEachArgumentUnchanged) {
  const std::vector<std::string> args = {
      "two words",
      "'single' and \"double\" quotes",
      "line one\nline two\n",
      "",
      R"(back\slash and trailing\)",
      "$HOME `id` * ; | & > x",
      "{ \"json\": [1, 2] }",
      "caf\xC3\xA9 \xE2\x80\x94",
      "--flag=value",
      "   ",
  };
  Result<Output> r = run_on_io(KELVANE_ECHO_ARGS, args);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->exit_code, 0);
  EXPECT_EQ(split_nul(r->out), args);

  Result<Output> none = run_on_io(KELVANE_ECHO_ARGS, {});
  ASSERT_TRUE(none.ok()) << none.error();
  EXPECT_EQ(none->out, "");
}

TEST_F(ProcTest, StartFailureIsTheSystemReason) {
  fs::path plain_file = dir_ / "not-executable";
  std::ofstream(plain_file) << "#!/bin/sh\necho no\n";
  fs::permissions(plain_file, fs::perms::owner_read | fs::perms::owner_write);

  struct Row {
    const char* name;
    std::string program;
    std::vector<std::string> args;
    std::string want;
  };
  const Row rows[] = {
      {"bare name not on PATH", "kelvane-no-such-program", {}, "No such file or directory (os error 2)"},
      {"missing path", (dir_ / "missing" / "prog").string(), {}, "No such file or directory (os error 2)"},
      {"file without execute permission", plain_file.string(), {}, "Permission denied (os error 13)"},
      {"directory", dir_.string(), {}, "Permission denied (os error 13)"},
      {"NUL inside an argument", "sh", {"-c", std::string("echo a\0b", 8)}, "argument holds a NUL byte"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Result<Output> r = run_on_io(row.program, row.args);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), row.want);
  }
}

TEST_F(ProcTest, StandardInputIsInherited) {
  // Point our own standard input at a file; the child must read that very
  // file, not a pipe of ours.
  fs::path input = dir_ / "stdin.txt";
  std::ofstream(input) << "from the parent\n";
  int saved = ::dup(STDIN_FILENO);
  ASSERT_GE(saved, 0);
  int fd = ::open(input.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::dup2(fd, STDIN_FILENO), STDIN_FILENO);
  ::close(fd);

  Result<Output> r = sh("cat; if [ -p /dev/stdin ]; then echo pipe; else echo not a pipe; fi");

  ::dup2(saved, STDIN_FILENO);
  ::close(saved);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->out, "from the parent\nnot a pipe\n");
}

TEST_F(ProcTest, ChildDoesNotInheritBlockedSignals) {
  // Threads may run with signals blocked (Asio's own do); a child that
  // inherited the mask could not be interrupted or terminated.
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  sigset_t saved;
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &term, &saved), 0);
  Result<Output> r = run_blocking("grep", {"SigBlk", "/proc/self/status"});
  ::pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->out, "SigBlk:\t0000000000000000\n");
}

TEST_F(ProcTest, ChildGetsOnlyTheThreeStandardDescriptors) {
  // A descriptor opened without close-on-exec, as Asio opens its sockets: a
  // detached server started by the child would otherwise keep it open.
  constexpr int k_leaked = 117;
  int fd = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::dup2(fd, k_leaked), k_leaked);
  ::close(fd);
  Result<Output> r = sh("ls /proc/self/fd");
  ::close(k_leaked);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->out.find("117"), std::string::npos) << r->out;
}

TEST_F(ProcTest, BlockingFormGivesTheSameResult) {
  Result<Output> r = run_blocking("sh", {"-c", "echo out; echo err >&2; exit 4"});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->out, "out\n");
  EXPECT_EQ(r->err, "err\n");
  EXPECT_EQ(r->exit_code, 4);
}

struct Waiter {
  std::optional<Result<Output>> result;
  bool resumed_on_io_thread = false;
};

Task<void> wait_for_gate(fs::path gate, asio::io_context* io, Waiter* w, std::atomic<int>* running) {
  // The child waits until the gate file exists (giving up after 5 minutes at
  // the least, far beyond the moment the gate opens however busy the machine),
  // and only the ticking timer below creates it: if the runs held the
  // runtime's two threads, the timer could not fire and both children fail.
  std::vector<std::string> args = {"-c",
                                   "i=0; while [ ! -e \"$1\" ]; do i=$((i+1)); "
                                   "[ $i -gt 30000 ] && exit 1; sleep 0.01; done; echo done",
                                   "sh", gate.string()};
  w->result.emplace(co_await run(std::string("sh"), std::move(args)));
  w->resumed_on_io_thread = io->get_executor().running_in_this_thread();
  --*running;
}

Task<void> tick(fs::path gate, std::atomic<int>* running, int* ticks) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (*running > 0) {
    timer.expires_after(std::chrono::milliseconds(20));
    co_await timer.async_wait(asio::use_awaitable);
    if (++*ticks == 3) std::ofstream(gate) << "go";
  }
}

TEST_F(ProcTest, ConcurrentRunsLeaveTheRuntimeFree) {
  asio::io_context io(2);
  fs::path gate = dir_ / "gate";
  Waiter a;
  Waiter b;
  std::atomic<int> running = 2;
  int ticks = 0;
  asio::co_spawn(io, wait_for_gate(gate, &io, &a, &running), asio::detached);
  asio::co_spawn(io, wait_for_gate(gate, &io, &b, &running), asio::detached);
  asio::co_spawn(io, tick(gate, &running, &ticks), asio::detached);
  std::thread second([&] { io.run(); });
  io.run();
  second.join();

  for (Waiter* w : {&a, &b}) {
    ASSERT_TRUE(w->result.has_value());
    ASSERT_TRUE(w->result->ok()) << w->result->error();
    EXPECT_EQ((*w->result)->exit_code, 0);
    EXPECT_EQ((*w->result)->out, "done\n");
    EXPECT_TRUE(w->resumed_on_io_thread);
  }
  EXPECT_GE(ticks, 3);
}

// Children that wait for a lock the test holds, far more of them than any
// pool of a fixed size near the processor count would hold, and then one
// quick child. The lock is let go once the quick child has ended (or, on a
// faulty pool where it never starts, after a wait far beyond what starting
// the children takes on a busy machine), so a quick child that had to wait
// for a thread of a hung one sees hung children end before it.
struct HungAndQuick {
  int fd = -1;  // holds the lock
  int hung_ended = 0;
  std::optional<int> hung_ended_before_quick;
  std::optional<Result<Output>> quick;
};

void let_go(HungAndQuick* t) {
  if (t->fd >= 0) {
    ::close(t->fd);
    t->fd = -1;
  }
}

Task<void> hang(fs::path lock, HungAndQuick* t) {
  std::string program = "flock";
  std::vector<std::string> args = {"-s", lock.string(), "true"};
  Task<Result<Output>> child = run(std::move(program), std::move(args));
  Result<Output> r = co_await std::move(child);
  EXPECT_TRUE(r.ok()) << r.error();
  if (r) {
    EXPECT_EQ(r->exit_code, 0) << r->err;
  }
  ++t->hung_ended;
}

Task<void> quick(HungAndQuick* t, asio::steady_timer* give_up) {
  std::string program = "true";
  std::vector<std::string> args;
  Task<Result<Output>> child = run(std::move(program), std::move(args));
  t->quick.emplace(co_await std::move(child));
  t->hung_ended_before_quick = t->hung_ended;
  give_up->cancel();
  let_go(t);
}

Task<void> give_up_later(HungAndQuick* t, asio::steady_timer* give_up) {
  give_up->expires_after(std::chrono::minutes(5));
  auto [ec] = co_await give_up->async_wait(asio::as_tuple(asio::use_awaitable));
  if (!ec) let_go(t);
}

TEST_F(ProcTest, AHungChildNeverHoldsUpAnother) {
  constexpr int k_hung = 48;
  const fs::path lock = dir_ / "lock";
  HungAndQuick t;
  t.fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(t.fd, 0);
  ASSERT_EQ(::flock(t.fd, LOCK_EX), 0);

  asio::io_context io;
  asio::steady_timer give_up(io);
  for (int i = 0; i < k_hung; ++i) asio::co_spawn(io, hang(lock, &t), asio::detached);
  asio::co_spawn(io, quick(&t, &give_up), asio::detached);
  asio::co_spawn(io, give_up_later(&t, &give_up), asio::detached);
  io.run();
  let_go(&t);

  ASSERT_TRUE(t.quick.has_value());
  ASSERT_TRUE(t.quick->ok()) << t.quick->error();
  EXPECT_EQ((*t.quick)->exit_code, 0);
  EXPECT_EQ(t.hung_ended_before_quick, 0) << "the quick child waited for hung ones";
  EXPECT_EQ(t.hung_ended, k_hung);
}

}  // namespace
}  // namespace kelvane::proc
