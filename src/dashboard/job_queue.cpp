#include "dashboard/job_queue.hpp"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <optional>
#include <utility>

namespace kelvane::dashboard {

namespace net = boost::asio;

Task<JobQueue::Turn> JobQueue::wait_turn() {
  co_await net::async_initiate<const net::use_awaitable_t<>&, void()>(
      [this](auto wake) {
        net::any_io_executor work = net::prefer(net::get_associated_executor(wake),
                                                net::execution::outstanding_work.tracked);
        join(Waiter{std::move(wake), std::move(work)});
      },
      net::use_awaitable);
  co_return Turn(this);
}

void JobQueue::join(Waiter waiter) {
  {
    std::lock_guard lock(mutex_);
    if (taken_) {
      line_.push_back(std::move(waiter));
      return;
    }
    taken_ = true;
  }
  // Posted rather than called: the caller resumes from its executor's queue,
  // never from inside its own wait.
  net::post(waiter.work, std::move(waiter.wake));
}

void JobQueue::hand_on() {
  std::optional<Waiter> next;
  {
    std::lock_guard lock(mutex_);
    if (line_.empty()) {
      taken_ = false;
      return;
    }
    // The turn passes straight to the first in line and is never free in
    // between, so a newcomer cannot slip ahead of those already waiting.
    next.emplace(std::move(line_.front()));
    line_.pop_front();
  }
  net::post(next->work, std::move(next->wake));
}

}  // namespace kelvane::dashboard
