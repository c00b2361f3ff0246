// The asynchronous face of run_blocking: the blocking start, drain and wait
// happen on a small pool of threads of our own, and the awaiting coroutine is
// resumed on its own executor afterwards, so no runtime worker waits for a
// child.

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <atomic>
#include <exception>
#include <memory>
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

// The caller's context may be stopped and destroyed as soon as the coroutine
// the completion resumes has finished, whatever work is still counted on it.
// A pool thread's post to that context still touches it after the completion
// is queued (it wakes a waiting thread once the queue is unlocked), so the
// completion holds a gate that the pool thread opens only when its post has
// returned, and passes it before it resumes the caller or is dropped unrun.
using PostGate = std::shared_ptr<std::atomic<bool>>;

// Opens the gate when it goes out of scope, on every path out of the post.
class GateOpener {
 public:
  explicit GateOpener(PostGate gate) : gate_(std::move(gate)) {}
  GateOpener(const GateOpener&) = delete;
  GateOpener& operator=(const GateOpener&) = delete;
  ~GateOpener() {
    gate_->store(true, std::memory_order_release);
    gate_->notify_all();
  }

 private:
  PostGate gate_;
};

// Travels with the completion; waits for the gate before the completion runs
// and when it is destroyed. A moved-from one holds no gate and never waits.
class GateWaiter {
 public:
  explicit GateWaiter(PostGate gate) : gate_(std::move(gate)) {}
  GateWaiter(GateWaiter&&) noexcept = default;
  GateWaiter& operator=(GateWaiter&&) = delete;
  ~GateWaiter() { pass(); }

  void pass() {
    if (gate_) gate_->wait(false, std::memory_order_acquire);
    gate_.reset();
  }

 private:
  PostGate gate_;
};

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
      // Nothing here may touch the caller's context once the post has
      // returned: the work guard travels with the completion and is released
      // on the caller's side, and the executor used for the post is an
      // untracked copy whose end does not touch the context's work count.
      auto target = boost::asio::prefer(home.get_executor(), boost::asio::execution::outstanding_work.untracked);
      auto gate = std::make_shared<std::atomic<bool>>(false);
      auto completion = [handler = std::move(handler), home = std::move(home), result = std::move(result),
                         waiter = GateWaiter(gate)]() mutable {
        waiter.pass();
        std::move(handler)(std::move(result));
        home.reset();
      };
      // Declared after the completion so that it opens the gate before an
      // unposted completion is destroyed here.
      GateOpener opener(std::move(gate));
      boost::asio::post(target, std::move(completion));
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
