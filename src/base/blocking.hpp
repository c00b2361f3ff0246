#pragma once
// The pool of threads for blocking work: child processes and file access run
// here, so that no worker thread of the runtime waits for them. The pool
// starts a thread whenever a job finds none idle, up to a large cap, and lets
// a thread go once it has been idle for a while; one job that never returns
// therefore holds its own thread only, never another job.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "base/task.hpp"

namespace kelvane {

class BlockingPool {
 public:
  // At most `max_threads` threads at once; a thread idle for `idle_limit`
  // ends.
  BlockingPool(std::size_t max_threads, std::chrono::milliseconds idle_limit);
  // Joins, as join() does.
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Hands `job` to an idle thread, else to a new one while fewer than the cap
  // run, else queues it for the first thread that comes free. The job must
  // not throw. Failure: the system's reason when no thread runs and none can
  // be started; the job is then dropped unrun.
  Status post(std::function<void()> job);

  // Returns once every job posted so far, and any posted meanwhile, has
  // returned and every thread of the pool has been joined. The pool takes
  // jobs again afterwards, on new threads.
  void join();

  // Threads alive now, idle ones included.
  std::size_t threads() const;
  // Threads waiting for a job now; one woken for a queued job counts until it
  // has taken the job.
  std::size_t idle_threads() const;

 private:
  void serve(std::list<std::thread>::iterator self);
  // Joins the threads that have ended; called without the lock held.
  void join_retired();

  const std::size_t max_threads_;
  const std::chrono::milliseconds idle_limit_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;   // a job was queued, or join() began
  std::condition_variable ended_;  // a thread has ended
  std::deque<std::function<void()>> queue_;
  std::list<std::thread> threads_;     // running their loop
  std::vector<std::thread> retired_;   // out of their loop, not yet joined
  std::size_t idle_ = 0;               // threads waiting for a job
  bool joining_ = false;
};

// The process's pool: created on first use, so a run that never starts a
// child has no thread of it. Main joins it before the process ends.
BlockingPool& blocking_pool();

namespace detail {

// Runs `job` on the process's pool while the awaiting coroutine is suspended,
// and resumes it on its own executor once the job has returned. The job's
// captures go with the job, also when the caller's execution context ends
// first (the completion is then dropped and the coroutine never resumes).
// Failure: the pool took no job (BlockingPool::post).
Task<Status> await_blocking_job(std::function<void()> job);

}  // namespace detail

// Runs `work` on the process's pool and gives back what it returned. An
// exception thrown by `work` (only allocation can throw in our work) becomes
// a failure with its message, as does the pool's refusal of the job.
template <class T>
Task<Result<T>> on_blocking_pool(std::function<Result<T>()> work) {
  // Shared with the job, which may outlive this frame.
  auto out = std::make_shared<std::optional<Result<T>>>();
  std::function<void()> job = [out, work = std::move(work)] {
    try {
      out->emplace(work());
    } catch (const std::exception& e) {
      out->emplace(fail(e.what()));
    }
  };
  Task<Status> waited = detail::await_blocking_job(std::move(job));
  Status ran = co_await std::move(waited);
  if (!ran) co_return ran.failure();
  co_return std::move(**out);
}

}  // namespace kelvane
