#include "main/runtime.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include <exception>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "base/blocking.hpp"
#include "main/fatal.hpp"
#include "platform/console.hpp"

namespace kelvane {

int Runtime::default_worker_count() {
  const unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : static_cast<int>(n);
}

Runtime::Runtime(int workers) : io_(std::in_place, workers), keep_running_(boost::asio::make_work_guard(*io_)) {
  // Asio sets up its I/O and timer machinery (the reactor and its
  // descriptors) on first use; a first timer does it now, so a system that
  // cannot provide it fails here, before any command starts, and not halfway
  // through one.
  { boost::asio::steady_timer start_reactor(*io_); }
  try {
    for (int i = 0; i < workers; ++i) workers_.emplace_back([this] { work(); });
  } catch (...) {
    shutdown();
    throw;
  }
}

Runtime::~Runtime() { shutdown(); }

namespace {

// How the main routine ended, as plain values: an exception object is
// neither handed nor freed across threads, which the thread sanitizer cannot
// follow through the C++ runtime's reference counts.
struct MainEnd {
  int status = 0;
  std::optional<std::string> failure;  // the what() of an ordinary exception
};

Task<MainEnd> run_to_end(Task<void> routine) {
  MainEnd end;
  try {
    co_await std::move(routine);
  } catch (const ProcessEnd& e) {
    end.status = e.status;
  } catch (const std::exception& e) {
    end.failure = e.what();
  } catch (...) {
    end.failure = "unknown exception";
  }
  co_return end;
}

}  // namespace

int Runtime::run_main(Task<void> routine) {
  std::future<MainEnd> done = boost::asio::co_spawn(*io_, run_to_end(std::move(routine)), boost::asio::use_future);
  const MainEnd end = done.get();
  shutdown();
  // Now only this thread runs the context's code, so destroying it here
  // cannot cut under a handler that is running.
  io_.reset();
  blocking_pool().join();
  if (end.failure) throw std::runtime_error(*end.failure);
  return end.status;
}

void Runtime::shutdown() {
  keep_running_.reset();
  if (io_) io_->stop();
  for (std::thread& worker : workers_) {
    if (worker.joinable()) worker.join();
  }
  workers_.clear();
}

void Runtime::work() {
  // A task that fails with an exception is reported and the worker carries on
  // with the other tasks, so one broken connection cannot stop the dashboard.
  for (;;) {
    try {
      io_->run();
      return;
    } catch (const std::exception& e) {
      platform::err(fmt::format("thread 'kelvane-worker' panicked:\n{}\n", e.what()));
    } catch (...) {
      platform::err("thread 'kelvane-worker' panicked:\nunknown exception\n");
    }
  }
}

}  // namespace kelvane
