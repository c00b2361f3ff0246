// The blocking pool's own sizing: it grows while jobs block, holds to its cap,
// lets idle threads go and joins every thread it started. Each wait on
// another thread gives up after two minutes, far beyond what any build needs
// on a loaded machine, so a faulty pool fails the test instead of hanging it.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/blocking.hpp"

namespace kelvane {
namespace {

constexpr auto k_give_up = std::chrono::minutes(2);
constexpr auto k_long_idle = std::chrono::minutes(10);

// Jobs meet here; each returns once `count` of them have arrived, or when the
// gate opens.
class Meeting {
 public:
  void arrive_and_wait(int count) {
    std::unique_lock<std::mutex> lock(mutex_);
    ++arrived_;
    changed_.notify_all();
    if (!changed_.wait_for(lock, k_give_up, [&] { return arrived_ >= count || open_; })) timed_out_ = true;
  }
  void open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  void record(char c) {
    std::lock_guard<std::mutex> lock(mutex_);
    order_ += c;
    changed_.notify_all();
  }
  bool wait_for_records(std::size_t n) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, k_give_up, [&] { return order_.size() >= n; });
  }
  bool timed_out() {
    std::lock_guard<std::mutex> lock(mutex_);
    return timed_out_;
  }
  std::string order() {
    std::lock_guard<std::mutex> lock(mutex_);
    return order_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int arrived_ = 0;
  bool open_ = false;
  bool timed_out_ = false;
  std::string order_;
};

// Whether the pool's threads come to `n` idle ones before the give-up.
bool wait_until_idle(const BlockingPool& pool, std::size_t n) {
  const auto give_up = std::chrono::steady_clock::now() + k_give_up;
  while (pool.idle_threads() != n) {
    if (std::chrono::steady_clock::now() >= give_up) return false;
    std::this_thread::yield();
  }
  return true;
}

// Joins `pool` on a thread of its own; false when that join has not returned
// by the give-up. The join then goes on in the background, holding the pool.
bool joins(std::shared_ptr<BlockingPool> pool) {
  auto joined = std::make_shared<std::promise<void>>();
  std::future<void> done = joined->get_future();
  std::thread joiner([pool, joined] {
    pool->join();
    joined->set_value();
  });
  if (done.wait_for(k_give_up) != std::future_status::ready) {
    joiner.detach();
    return false;
  }
  joiner.join();
  return true;
}

TEST(BlockingPool, RunsEveryBlockedJobAtOnceAndJoinsAllItsThreads) {
  constexpr int k_jobs = 40;
  BlockingPool pool(64, k_long_idle);
  Meeting meeting;
  for (int i = 0; i < k_jobs; ++i) {
    ASSERT_TRUE(pool.post([&] {
      meeting.arrive_and_wait(k_jobs);
      meeting.record('x');
    }));
  }
  pool.join();
  EXPECT_FALSE(meeting.timed_out()) << "the jobs did not all run at once";
  EXPECT_EQ(meeting.order(), std::string(k_jobs, 'x'));
  EXPECT_EQ(pool.threads(), 0u);
}

TEST(BlockingPool, AtItsCapAJobWaitsForAThreadToComeFree) {
  BlockingPool pool(1, k_long_idle);
  Meeting meeting;
  ASSERT_TRUE(pool.post([&] {
    meeting.arrive_and_wait(2);  // only the gate lets it go: the second job cannot arrive
    meeting.record('a');
  }));
  ASSERT_TRUE(pool.post([&] { meeting.record('b'); }));
  EXPECT_EQ(pool.threads(), 1u);
  meeting.open();
  pool.join();
  EXPECT_EQ(meeting.order(), "ab");
}

TEST(BlockingPool, IdleThreadsRetireAndLaterJobsGetNewOnes) {
  BlockingPool pool(8, std::chrono::milliseconds(1));
  Meeting meeting;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(pool.post([&] {
      meeting.arrive_and_wait(3);
      meeting.record('x');
    }));
  }
  ASSERT_TRUE(meeting.wait_for_records(3));
  const auto give_up = std::chrono::steady_clock::now() + k_give_up;
  while (pool.threads() != 0 && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(pool.threads(), 0u) << "idle threads stayed";

  ASSERT_TRUE(pool.post([&] { meeting.record('y'); }));
  EXPECT_TRUE(meeting.wait_for_records(4));
  pool.join();
  EXPECT_EQ(meeting.order(), "xxxy");
}

TEST(BlockingPool, JobsPostedTogetherToOneIdleThreadRunAtOnce) {
  // One thread idle, then two jobs posted back to back that can only finish
  // together: the second needs a thread of its own. When the idle thread takes
  // the first job before the second is posted, a pool that woke it for both
  // goes unseen; over fresh rounds that stays vanishingly rare.
  constexpr int k_rounds = 100;
  for (int round = 0; round < k_rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    Meeting meeting;  // outlives the pool, whose end joins the jobs
    auto pool = std::make_shared<BlockingPool>(8, k_long_idle);
    ASSERT_TRUE(pool->post([] {}));
    ASSERT_TRUE(wait_until_idle(*pool, 1)) << "the first job's thread never came idle";
    for (int i = 0; i < 2; ++i) {
      ASSERT_TRUE(pool->post([&] {
        meeting.arrive_and_wait(2);
        meeting.record('x');
      }));
    }
    meeting.wait_for_records(2);  // a job stuck behind the other shows as that one's give-up
    ASSERT_TRUE(joins(pool)) << "join() did not return";
    ASSERT_FALSE(meeting.timed_out()) << "the second job waited behind the first";
    EXPECT_EQ(meeting.order(), "xx");
  }
}

TEST(BlockingPool, JoinWakesIdleThreads) {
  // The idle limit is far beyond any run: only join() can end the thread.
  auto pool = std::make_shared<BlockingPool>(8, std::chrono::hours(24));
  ASSERT_TRUE(pool->post([] {}));
  ASSERT_TRUE(wait_until_idle(*pool, 1)) << "the job's thread never came idle";
  ASSERT_TRUE(joins(pool)) << "join() waited for the idle thread's limit instead of waking it";
  EXPECT_EQ(pool->threads(), 0u);
}

}  // namespace
}  // namespace kelvane
