#pragma once
// Runs coroutines to their end on one io_context, for tests of asynchronous
// steps. Keep one Runner for everything a test does with one HTTP client
// (pooled connections belong to the context they were opened on), and declare
// it before such clients so that they are dropped first.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <optional>
#include <utility>

#include "base/task.hpp"

namespace kelvane::testing {

class Runner {
 public:
  template <class T>
  T operator()(Task<T> task) {
    std::optional<T> out;
    run(store_into(std::move(task), &out, &io_));
    return std::move(*out);
  }
  void operator()(Task<void> task) { run(finish(std::move(task), &io_)); }

  boost::asio::io_context& context() { return io_; }

 private:
  // The context is stopped once the task is done: idle pooled connections keep
  // work pending on it for as long as their client lives.
  template <class T>
  static Task<void> store_into(Task<T> task, std::optional<T>* out, boost::asio::io_context* io) {
    out->emplace(co_await std::move(task));
    io->stop();
  }
  static Task<void> finish(Task<void> task, boost::asio::io_context* io) {
    co_await std::move(task);
    io->stop();
  }
  void run(Task<void> task) {
    io_.restart();
    boost::asio::co_spawn(io_, std::move(task), boost::asio::detached);
    io_.run();
  }

  boost::asio::io_context io_;
};

}  // namespace kelvane::testing
