// The runtime's main run: how the routine's end comes back to main, and that
// main gets it only once no worker is running any more.

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

#include "main/fatal.hpp"
#include "main/runtime.hpp"

namespace kelvane {
namespace {

Task<void> ends_with(int status) {
  throw ProcessEnd{status};
  co_return;
}

// Two awaited steps down, through a handler of ordinary failures.
Task<void> nested_end(int status) {
  try {
    co_await ends_with(status);
  } catch (const std::exception&) {
    ADD_FAILURE() << "taken for an ordinary failure";
  }
}

Task<void> returns() { co_return; }

Task<void> fails() {
  throw std::runtime_error("broken");
  co_return;
}

TEST(Runtime, RunMainGivesTheStatusTheRoutineEndedWith) {
  {
    Runtime runtime(2);
    EXPECT_EQ(runtime.run_main(returns()), 0);
  }
  {
    Runtime runtime(2);
    EXPECT_EQ(runtime.run_main(nested_end(2)), 2);
  }
  {
    Runtime runtime(2);
    EXPECT_EQ(runtime.run_main(ends_with(0)), 0);
  }
}

TEST(Runtime, RunMainPassesAnOrdinaryFailureOn) {
  Runtime runtime(2);
  try {
    runtime.run_main(fails());
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "broken");
  }
}

Task<void> end_once_started(std::shared_future<void> started) {
  started.wait();
  throw ProcessEnd{1};
  co_return;
}

TEST(Runtime, RunMainReturnsOnlyOnceTheWorkersHaveStopped) {
  Runtime runtime(2);
  std::promise<void> started;
  std::atomic<bool> finished{false};
  // Busy on one worker while the routine ends on the other.
  boost::asio::post(runtime.context(), [&] {
    started.set_value();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    finished = true;
  });
  EXPECT_EQ(runtime.run_main(end_once_started(started.get_future().share())), 1);
  EXPECT_TRUE(finished);
}

}  // namespace
}  // namespace kelvane
