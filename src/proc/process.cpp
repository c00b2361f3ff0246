// The asynchronous face of run_blocking: the blocking start, drain and wait
// happen on a small pool of threads of our own, and the awaiting coroutine is
// resumed on its own executor afterwards, so no runtime worker waits for a
// child.

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <utility>

#include "proc/process.hpp"
#include "proc/run_child.hpp"

namespace kelvane::proc {
namespace {

// Created on first use, so programs that never start a child get no threads.
// Each running child holds one thread for its whole life; four cover the
// children that can run at once here (a few dashboard jobs), more just queue.
boost::asio::thread_pool& blocking_pool() {
  static boost::asio::thread_pool pool(4);
  return pool;
}

struct RunInitiation {
  template <class Handler>
  void operator()(Handler handler, std::string program, std::vector<std::string> args) const {
    // The guard keeps the caller's executor alive (an io_context would
    // otherwise run out of work while the child runs) and names where the
    // completion goes.
    auto home = boost::asio::make_work_guard(boost::asio::get_associated_executor(handler));
    boost::asio::post(blocking_pool(), [handler = std::move(handler), home = std::move(home),
                                        program = std::move(program), args = std::move(args)]() mutable {
      Result<Output> result = run_blocking(program, args);
      // Once the completion is queued, the caller may resume and finish on
      // another thread while this post is still waking the context up. The
      // guard is therefore released here, only after the post has returned:
      // until then the context keeps outstanding work, its run() cannot
      // return, and whoever owns it cannot destroy it under our feet.
      boost::asio::post(home.get_executor(), [handler = std::move(handler), result = std::move(result)]() mutable {
        std::move(handler)(std::move(result));
      });
      home.reset();
    });
  }
};

}  // namespace

Result<Output> run_blocking(const std::string& program, const std::vector<std::string>& args) {
  try {
    return detail::run_child(program, args);
  } catch (const std::exception& e) {
    // Only allocation can throw in there (a child with huge output); keep it a value.
    return fail(e.what());
  }
}

Task<Result<Output>> run(std::string program, std::vector<std::string> args) {
  co_return co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>, void(Result<Output>)>(
      RunInitiation{}, boost::asio::use_awaitable, std::move(program), std::move(args));
}

}  // namespace kelvane::proc
