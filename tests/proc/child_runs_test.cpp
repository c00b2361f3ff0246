// A caller's context that ends while its children end. `run` hands each
// child's completion from a pool thread to the caller's executor, and the
// context may be destroyed at any moment meanwhile: no completion may reach
// it once it has begun to shut down, and nothing of it may outlive it.
//
// The executor used here takes a moment to accept work from a thread other
// than its context's own, as an executor behind a busy lock would. A
// completion handed over while the pool thread holds the lock that the
// context's shutdown waits for is safe however long that takes; one handed
// over after that lock is let go is still on its way when the context is
// destroyed, and the test sees it arrive late.

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/require.hpp>
#include <chrono>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "proc/process.hpp"

namespace kelvane::proc {
namespace {

namespace asio = boost::asio;

constexpr auto k_accept_delay = std::chrono::milliseconds(1);

// What the test learns about one context; shared with its executor, its
// coroutines and a service of its own.
struct Home {
  std::thread::id owner = std::this_thread::get_id();  // runs the context and destroys it
  std::atomic<bool> closed{false};  // its services are shutting down, the child runs' already done
  std::atomic<int> late{0};         // work handed to it by another thread after that
  std::atomic<int> live{0};         // its coroutines whose frames still exist
  std::atomic<int> done{0};         // its children whose completion it ran
};

// Registered before the first child run, so that it shuts down right after
// the child runs' service and before the context drops its queued work.
class ClosedMark : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;
  explicit ClosedMark(asio::execution_context& context) : asio::execution_context::service(context) {}
  std::shared_ptr<Home> home;

 private:
  void shutdown() override { home->closed = true; }
};

using Inner = decltype(asio::require(std::declval<asio::io_context::executor_type>(), asio::execution::blocking.never));

class SlowToAccept {
 public:
  SlowToAccept(asio::io_context& io, std::shared_ptr<Home> home)
      : inner_(asio::require(io.get_executor(), asio::execution::blocking.never)), home_(std::move(home)) {}

  asio::io_context& query(asio::execution::context_t) const noexcept {
    return asio::query(inner_, asio::execution::context);
  }
  SlowToAccept require(asio::execution::blocking_t::never_t) const noexcept { return *this; }

  template <class Function>
  void execute(Function f) const {
    if (std::this_thread::get_id() != home_->owner) {
      std::this_thread::sleep_for(k_accept_delay);
      if (home_->closed) {
        // Refused without touching the context, which may be gone.
        ++home_->late;
        return;
      }
    }
    inner_.execute(std::move(f));
  }

  bool operator==(const SlowToAccept& other) const noexcept {
    return inner_ == other.inner_ && home_ == other.home_;
  }
  bool operator!=(const SlowToAccept& other) const noexcept { return !(*this == other); }

 private:
  Inner inner_;
  std::shared_ptr<Home> home_;
};

class Alive {
 public:
  explicit Alive(Home* home) : home_(home) { ++home_->live; }
  ~Alive() { --home_->live; }
  Alive(const Alive&) = delete;
  Alive& operator=(const Alive&) = delete;

 private:
  Home* home_;
};

Task<void> run_one(std::shared_ptr<Home> home) {
  Alive alive(home.get());
  std::string program = "true";
  std::vector<std::string> args;
  Task<Result<Output>> child = run(std::move(program), std::move(args));
  Result<Output> result = co_await std::move(child);
  EXPECT_TRUE(result.ok()) << result.error();
  ++home->done;
}

TEST(ChildRunsTest, ContextEndingWhileItsChildrenEndGetsNothingLate) {
  constexpr int k_rounds = 60;
  constexpr int k_children = 6;
  std::mt19937 random(20240611);
  std::vector<std::shared_ptr<Home>> homes;
  int cut_short = 0;
  for (int round = 0; round < k_rounds; ++round) {
    auto home = std::make_shared<Home>();
    homes.push_back(home);
    // The context ends after a chosen number of its children have been seen
    // to end (none to all), and a little later still.
    const int wait_for = std::uniform_int_distribution<int>(0, k_children)(random);
    const auto extra = std::chrono::microseconds(std::uniform_int_distribution<int>(0, 2000)(random));
    {
      asio::io_context io;
      asio::use_service<ClosedMark>(io).home = home;
      // The executor counts no work, so the context is kept busy by hand.
      auto busy = asio::make_work_guard(io);
      SlowToAccept executor(io, home);
      for (int i = 0; i < k_children; ++i) asio::co_spawn(executor, run_one(home), asio::detached);
      io.poll();  // the children start
      while (home->done < wait_for) io.run_for(std::chrono::milliseconds(1));
      io.run_for(extra);
      busy.reset();
      if (home->done < k_children) ++cut_short;
    }
    ASSERT_EQ(home->live.load(), 0) << "round " << round << ": a coroutine of a destroyed context is still alive";
  }
  // The last child of each context cut short has ended long since, except
  // perhaps in the final rounds; a late completion is refused when it comes.
  for (std::size_t round = 0; round < homes.size(); ++round) {
    EXPECT_EQ(homes[round]->late.load(), 0) << "round " << round << ": a completion came after the context closed";
  }
  EXPECT_GT(cut_short, 0);
}

}  // namespace
}  // namespace kelvane::proc
