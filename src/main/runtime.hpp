#pragma once
// The asynchronous runtime: one io_context run by one worker thread per
// logical processor. Socket I/O, timers and every task of a command run on it;
// blocking work goes to the blocking pool (base/blocking.hpp).

#include <optional>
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

  // Valid until run_main has returned.
  boost::asio::io_context& context() { return *io_; }

  // Runs `routine` on the workers while the calling thread waits for it, then
  // ends every thread of ours but the caller's, so that the caller can end the
  // process with no other thread of the program alive: it stops and joins the
  // workers, destroys the I/O context (its internal threads, the host-name
  // resolver's and on Windows the timer's, are joined with it, and any task
  // still suspended on it is dropped), and joins the blocking pool
  // (base/blocking.hpp), whose jobs have all returned by then. Returns the
  // status to end with: 0 when the routine returned, the status of a
  // ProcessEnd (main/fatal.hpp) that it threw. Any other exception it throws
  // comes back as a std::runtime_error with the same message, also only after
  // all of that.
  int run_main(Task<void> routine);

  // Stops the workers and waits for them.
  void shutdown();

 private:
  void work();

  std::optional<boost::asio::io_context> io_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> keep_running_;
  std::vector<std::thread> workers_;
};

}  // namespace kelvane
