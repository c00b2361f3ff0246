#pragma once
// The asynchronous runtime: one io_context run by one worker thread per
// logical processor. Socket I/O, timers and every task of a command run on it.

#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace kelvane {

class Runtime {
 public:
  // Throws std::exception (with the system's reason) when the scheduler or a
  // worker thread cannot be started; nothing keeps running then.
  Runtime();
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::io_context& context() { return io_; }

  // Stops the workers and waits for them.
  void shutdown();

 private:
  void work();

  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> keep_running_;
  std::vector<std::thread> workers_;
};

}  // namespace kelvane
