// At the end of the main run no thread of the program is left but the one
// that ran it: not the workers, not the I/O context's own (the host-name
// resolver's), not the blocking pool's, and a task still waiting on a timer
// does not keep any of them. On Windows the I/O context also has a timer
// thread of its own from its start.

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <utility>

#include "base/blocking.hpp"
#include "main/runtime.hpp"
#include "main/thread_count.hpp"

namespace kelvane {
namespace {

namespace asio = boost::asio;

// Marks its end, to see the waiting task dropped.
struct Flag {
  std::shared_ptr<bool> dropped;
  ~Flag() { *dropped = true; }
};

Task<void> wait_long(std::shared_ptr<bool> dropped) {
  Flag flag{std::move(dropped)};
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
  co_await timer.async_wait(asio::use_awaitable);
}

Task<void> use_every_kind_of_thread(std::shared_ptr<bool> dropped) {
  asio::ip::tcp::resolver resolver(co_await asio::this_coro::executor);
  co_await resolver.async_resolve("localhost", "80", asio::use_awaitable);
  std::function<Status()> nothing = [] { return Status{}; };
  Task<Status> blocking = on_blocking_pool(std::move(nothing));
  Status done = co_await std::move(blocking);
  EXPECT_TRUE(done.ok());
  asio::co_spawn(co_await asio::this_coro::executor, wait_long(std::move(dropped)), asio::detached);
}

TEST(RuntimeEnd, RunMainLeavesOnlyTheCallingThread) {
  blocking_pool().join();  // idle threads left by earlier tests
  // The thread sanitizer starts a thread of its own with the process's
  // first other thread; that one is in the count from here on.
  std::thread([] {}).join();
  const std::size_t before = testing::thread_count();
  auto dropped = std::make_shared<bool>(false);
  {
    Runtime runtime(3);
    EXPECT_EQ(runtime.run_main(use_every_kind_of_thread(dropped)), 0);
    EXPECT_EQ(testing::thread_count(), before);
    EXPECT_TRUE(*dropped) << "the task waiting on its timer was kept";
  }
}

}  // namespace
}  // namespace kelvane
