#pragma once
// The turn-taking of the dashboard's measuring jobs. A profile and a KV-cache
// A/B both drive the one model server, and the A/B restarts it with another
// KV-cache type; run side by side, each would measure under the other's
// server. So they take turns: each waits until every job that asked before it
// has finished, in the order they asked. Nobody is refused.

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <deque>
#include <mutex>

#include "base/task.hpp"

namespace kelvane::dashboard {

class JobQueue {
 public:
  // Held while a job runs; letting it go (destroying it) hands the turn to
  // the next job in line. Move-only.
  class Turn {
   public:
    Turn(Turn&& other) noexcept : queue_(other.queue_) { other.queue_ = nullptr; }
    Turn& operator=(Turn&&) = delete;
    Turn(const Turn&) = delete;
    ~Turn() {
      if (queue_) queue_->hand_on();
    }

   private:
    friend class JobQueue;
    explicit Turn(JobQueue* queue) : queue_(queue) {}
    JobQueue* queue_;
  };

  JobQueue() = default;
  JobQueue(const JobQueue&) = delete;
  JobQueue& operator=(const JobQueue&) = delete;

  // Completes once every earlier caller's turn has been let go; at once when
  // nobody holds one. The wait suspends the caller and holds no thread. The
  // queue must outlive the returned turn.
  Task<Turn> wait_turn();

 private:
  // A caller in line: how to wake it, and its executor marked as having work
  // outstanding, so the runtime does not run dry while it waits.
  struct Waiter {
    boost::asio::any_completion_handler<void()> wake;
    boost::asio::any_io_executor work;
  };

  void join(Waiter waiter);
  void hand_on();

  // Guards the two fields below only for the moment a caller joins or a turn
  // passes on; nobody waits while holding it.
  std::mutex mutex_;
  bool taken_ = false;
  std::deque<Waiter> line_;
};

}  // namespace kelvane::dashboard
