#pragma once
// The asynchronous runtime: one io_context run by one worker thread per
// logical processor. Socket I/O, timers and every task of a command run on it.

#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "base/task.hpp"

namespace kelvane {

class Runtime {
 public:
  // One worker per logical processor.
  static int default_worker_count();

  // Throws std::exception (with the system's reason) when the scheduler or a
  // worker thread cannot be started; nothing keeps running then.
  explicit Runtime(int workers = default_worker_count());
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::io_context& context() { return io_; }

  // Runs `routine` on the workers while the calling thread waits for it, then
  // stops the workers and joins them, so that the caller can end the process
  // with no other thread of ours running. Returns the status to end with: 0
  // when the routine returned, the status of a ProcessEnd (main/fatal.hpp)
  // that it threw. Any other exception it throws comes back as a
  // std::runtime_error with the same message, also only after the workers
  // have been joined.
  int run_main(Task<void> routine);

  // Stops the workers and waits for them.
  void shutdown();

 private:
  void work();

  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> keep_running_;
  std::vector<std::thread> workers_;
};

}  // namespace kelvane
