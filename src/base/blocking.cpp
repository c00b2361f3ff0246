#include "base/blocking.hpp"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/context_as.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <set>
#include <system_error>

namespace kelvane {

BlockingPool::BlockingPool(std::size_t max_threads, std::chrono::milliseconds idle_limit)
    : max_threads_(max_threads == 0 ? 1 : max_threads), idle_limit_(idle_limit) {}

BlockingPool::~BlockingPool() { join(); }

Status BlockingPool::post(std::function<void()> job) {
  join_retired();
  std::lock_guard<std::mutex> lock(mutex_);
  queue_.push_back(std::move(job));
  // Idle threads that were woken but have not taken their job yet still
  // count as idle, so each queued job is matched with a thread of its own.
  if (queue_.size() <= idle_) {
    wake_.notify_one();
    return {};
  }
  if (threads_.size() >= max_threads_) return {};  // the first thread to come free takes it
  threads_.emplace_back();
  const auto self = std::prev(threads_.end());
  try {
    // The new thread waits for the lock, which is held until it is recorded.
    *self = std::thread([this, self] { serve(self); });
  } catch (const std::system_error& e) {
    threads_.erase(self);
    if (!threads_.empty()) return {};  // a running thread takes it once it is free
    queue_.pop_back();
    return fail(e.code().message());
  }
  return {};
}

void BlockingPool::serve(std::list<std::thread>::iterator self) {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    if (!queue_.empty()) {
      std::function<void()> job = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      job();
      job = nullptr;  // its captures go before the lock is taken again
      lock.lock();
      continue;
    }
    if (joining_) break;
    ++idle_;
    const bool woken = wake_.wait_for(lock, idle_limit_, [this] { return !queue_.empty() || joining_; });
    --idle_;
    if (!woken) break;  // idle for too long
  }
  // A thread cannot join itself: the next post or join does.
  retired_.push_back(std::move(*self));
  threads_.erase(self);
  ended_.notify_all();
}

void BlockingPool::join_retired() {
  std::vector<std::thread> ended;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ended.swap(retired_);
  }
  for (std::thread& t : ended) t.join();
}

void BlockingPool::join() {
  std::unique_lock<std::mutex> lock(mutex_);
  joining_ = true;
  wake_.notify_all();
  for (;;) {
    std::vector<std::thread> ended;
    ended.swap(retired_);
    if (!ended.empty()) {
      lock.unlock();
      for (std::thread& t : ended) t.join();
      lock.lock();
      continue;
    }
    if (threads_.empty()) break;
    ended_.wait(lock);
  }
  joining_ = false;
}

std::size_t BlockingPool::threads() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return threads_.size();
}

std::size_t BlockingPool::idle_threads() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return idle_;
}

BlockingPool& blocking_pool() {
  // Hundreds of children or file accesses at once is far beyond what a few
  // dashboard jobs need; the cap only bounds a flood of them.
  static BlockingPool pool(512, std::chrono::seconds(10));
  return pool;
}

namespace detail {
namespace {

// The completion of one caller waiting for its job.
class Pending {
 public:
  virtual ~Pending() = default;
  // Destroys the held completion without running it.
  virtual void drop() = 0;
};

// What the pool shares with one caller's execution context: whether it still
// takes completions, the completions of the jobs it is waiting for, and a
// lock held for the whole of each post into it.
struct HomeState {
  std::mutex mutex;
  bool open = true;
  std::set<std::shared_ptr<Pending>> pending;
};

// Lives in the caller's context, so that the context's own end tells the pool.
// A context may be stopped and destroyed whatever work is still counted on it,
// and the post that queues a completion still touches the context after the
// completion is queued (it wakes a waiting thread once the queue is
// unlocked). Shutting down waits for a post under way, then closes the door
// and drops the completions of jobs still running, while the context can
// still take what their destruction hands it.
class BlockingRuns : public boost::asio::execution_context::service {
 public:
  static inline boost::asio::execution_context::id id;

  explicit BlockingRuns(boost::asio::execution_context& context)
      : boost::asio::execution_context::service(context), state_(std::make_shared<HomeState>()) {}

  const std::shared_ptr<HomeState>& state() const { return state_; }

 private:
  void shutdown() override {
    std::set<std::shared_ptr<Pending>> left;
    {
      std::lock_guard<std::mutex> lock(state_->mutex);
      state_->open = false;
      left.swap(state_->pending);
    }
    for (const std::shared_ptr<Pending>& p : left) p->drop();
  }

  std::shared_ptr<HomeState> state_;
};

// One awaiting caller's completion and the guard on its executor.
template <class Handler, class Guard>
class PendingFor : public Pending {
 public:
  PendingFor(Handler handler, Guard home) : held_(std::in_place, std::move(handler), std::move(home)) {}
  void drop() override { held_.reset(); }

  // Queues the completion on the caller's executor; called once, under the
  // home's lock, with the home open.
  void post(Status ran) {
    auto& [handler, home] = *held_;
    // The guard travels with the completion and is released on the caller's
    // side; the executor used for the post is an untracked copy whose end
    // does not touch the context's work count.
    auto target = boost::asio::prefer(home.get_executor(), boost::asio::execution::outstanding_work.untracked);
    boost::asio::post(target, [handler = std::move(handler), home = std::move(home), ran = std::move(ran)]() mutable {
      std::move(handler)(std::move(ran));
      home.reset();
    });
    held_.reset();
  }

 private:
  std::optional<std::pair<Handler, Guard>> held_;
};

struct JobInitiation {
  template <class Handler>
  void operator()(Handler handler, std::function<void()> job) const {
    // The guard keeps the caller's executor alive (an io_context would
    // otherwise run out of work while the job runs) and names where the
    // completion goes.
    auto home = boost::asio::make_work_guard(boost::asio::get_associated_executor(handler));
    boost::asio::execution_context& context =
        boost::asio::query(home.get_executor(), boost::asio::execution::context_as<boost::asio::execution_context&>);
    std::shared_ptr<HomeState> state = boost::asio::use_service<BlockingRuns>(context).state();
    auto slot = std::make_shared<PendingFor<Handler, decltype(home)>>(std::move(handler), std::move(home));
    {
      std::lock_guard<std::mutex> lock(state->mutex);
      if (!state->open) return;  // the context is ending; the completion goes with it
      state->pending.insert(slot);
    }
    Status taken = blocking_pool().post([state, slot, job = std::move(job)]() mutable {
      job();
      job = nullptr;
      std::lock_guard<std::mutex> lock(state->mutex);
      if (!state->open) return;  // the context has ended and dropped the completion
      state->pending.erase(slot);
      slot->post(Status{});
    });
    if (!taken) {
      std::lock_guard<std::mutex> lock(state->mutex);
      if (!state->open) return;
      state->pending.erase(slot);
      slot->post(std::move(taken));
    }
  }
};

}  // namespace

Task<Status> await_blocking_job(std::function<void()> job) {
  co_return co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>, void(Status)>(
      JobInitiation{}, boost::asio::use_awaitable, std::move(job));
}

}  // namespace detail
}  // namespace kelvane
