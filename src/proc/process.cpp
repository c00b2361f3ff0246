// The asynchronous face of run_blocking: the blocking start, drain and wait
// happen on a small pool of threads of our own, and the awaiting coroutine is
// resumed on its own executor afterwards, so no runtime worker waits for a
// child.

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/context_as.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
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

// The completion of one caller waiting for its child.
class Pending {
 public:
  virtual ~Pending() = default;
  // Destroys the held completion without running it.
  virtual void drop() = 0;
};

// What the pool shares with one caller's execution context: whether it still
// takes completions, the completions of the children it is waiting for, and a
// lock held for the whole of each post into it.
struct HomeState {
  std::mutex mutex;
  bool open = true;
  std::set<std::shared_ptr<Pending>> pending;
};

// Lives in the caller's context, so that the context's own end tells the pool.
// A context may be stopped and destroyed whatever work is still counted on it,
// and the post that queues a completion still touches the context after the
// completion is queued (it wakes a waiting thread once the queue is
// unlocked). Shutting down waits for a post under way, then closes the door
// and drops the completions of children still running, while the context can
// still take what their destruction hands it.
class ChildRuns : public boost::asio::execution_context::service {
 public:
  static inline boost::asio::execution_context::id id;

  explicit ChildRuns(boost::asio::execution_context& context)
      : boost::asio::execution_context::service(context), state_(std::make_shared<HomeState>()) {}

  const std::shared_ptr<HomeState>& state() const { return state_; }

 private:
  void shutdown() override {
    std::set<std::shared_ptr<Pending>> left;
    {
      std::lock_guard<std::mutex> lock(state_->mutex);
      state_->open = false;
      left.swap(state_->pending);
    }
    for (const std::shared_ptr<Pending>& p : left) p->drop();
  }

  std::shared_ptr<HomeState> state_;
};

// One awaiting caller's completion and the guard on its executor.
template <class Handler, class Guard>
class PendingFor : public Pending {
 public:
  PendingFor(Handler handler, Guard home) : held_(std::in_place, std::move(handler), std::move(home)) {}
  void drop() override { held_.reset(); }

  // Queues the completion on the caller's executor; called once, under the
  // home's lock, with the home open.
  void post(Result<Output> result) {
    auto& [handler, home] = *held_;
    // The guard travels with the completion and is released on the caller's
    // side; the executor used for the post is an untracked copy whose end
    // does not touch the context's work count.
    auto target = boost::asio::prefer(home.get_executor(), boost::asio::execution::outstanding_work.untracked);
    boost::asio::post(target, [handler = std::move(handler), home = std::move(home),
                               result = std::move(result)]() mutable {
      std::move(handler)(std::move(result));
      home.reset();
    });
    held_.reset();
  }

 private:
  std::optional<std::pair<Handler, Guard>> held_;
};

struct RunInitiation {
  template <class Handler>
  void operator()(Handler handler, std::string program, std::vector<std::string> args) const {
    // The guard keeps the caller's executor alive (an io_context would
    // otherwise run out of work while the child runs) and names where the
    // completion goes.
    auto home = boost::asio::make_work_guard(boost::asio::get_associated_executor(handler));
    boost::asio::execution_context& context =
        boost::asio::query(home.get_executor(), boost::asio::execution::context_as<boost::asio::execution_context&>);
    std::shared_ptr<HomeState> state = boost::asio::use_service<ChildRuns>(context).state();
    auto slot = std::make_shared<PendingFor<Handler, decltype(home)>>(std::move(handler), std::move(home));
    {
      std::lock_guard<std::mutex> lock(state->mutex);
      if (!state->open) return;  // the context is ending; the completion goes with it
      state->pending.insert(slot);
    }
    boost::asio::post(blocking_pool(), [state = std::move(state), slot = std::move(slot),
                                        program = std::move(program), args = std::move(args)]() mutable {
      Result<Output> result = run_blocking(program, args);
      std::lock_guard<std::mutex> lock(state->mutex);
      if (!state->open) return;  // the context has ended and dropped the completion
      state->pending.erase(slot);
      slot->post(std::move(result));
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
