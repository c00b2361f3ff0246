// Turn-taking of the measuring jobs: the queue on its own, and the routes
// around it with a model server that holds its answers until the test lets
// them go.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "dashboard/job_queue.hpp"
#include "dashboard/routes.hpp"
#include "loopback.hpp"

namespace kelvane::dashboard {
namespace {

namespace net = boost::asio;
using http::ServerResponse;
using testing::post_json;
using testing::request;
using testing::TestServer;

// A job that takes its turn, notes its number and leaves the turn in `held`
// for the test to let go; with `fail` it throws while holding it instead.
Task<void> take_turn(JobQueue* queue, int number, std::vector<int>* ran, std::deque<JobQueue::Turn>* held,
                     bool fail) {
  JobQueue::Turn turn = co_await queue->wait_turn();
  ran->push_back(number);
  if (fail) throw std::runtime_error("job failed");
  held->push_back(std::move(turn));
}

class Turns : public ::testing::Test {
 protected:
  void ask(int number, bool fail = false) {
    net::co_spawn(io, take_turn(&queue, number, &ran, &held, fail), net::detached);
  }
  // Runs whatever is ready; a job in line is not.
  void settle() {
    io.restart();
    io.poll();
  }
  void let_go() { held.pop_front(); }

  net::io_context io;
  JobQueue queue;
  std::vector<int> ran;
  std::deque<JobQueue::Turn> held;
};

TEST_F(Turns, GoOneAtATimeInTheOrderAsked) {
  for (int n = 1; n <= 3; ++n) {
    ask(n);
    settle();
  }
  EXPECT_EQ(ran, (std::vector<int>{1}));

  // A newcomer that asks just as a turn is let go still queues behind
  // those already waiting.
  let_go();
  ask(4);
  settle();
  EXPECT_EQ(ran, (std::vector<int>{1, 2}));
  let_go();
  settle();
  EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));
  let_go();
  settle();
  EXPECT_EQ(ran, (std::vector<int>{1, 2, 3, 4}));

  // Nobody holds it: the next one gets it at once.
  let_go();
  settle();
  ask(5);
  settle();
  EXPECT_EQ(ran, (std::vector<int>{1, 2, 3, 4, 5}));
  let_go();
}

TEST_F(Turns, AJobThatFailsHandsItsTurnOn) {
  ask(1, true);
  settle();
  ask(2);
  settle();
  EXPECT_EQ(ran, (std::vector<int>{1, 2}));
  let_go();
}

// A model server that knows no model: it notes each request and holds the
// answer to every facts request until the test opens it.
class HeldModelServer {
 public:
  HeldModelServer() : server_(router(this), 4) {}
  ~HeldModelServer() { open(); }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(server_.port()); }

  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  // Waits until `count` requests have come; false after k_reply_wait.
  bool wait_for_requests(std::size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, testing::k_reply_wait, [&] { return requests_.size() >= count; });
  }
  std::vector<std::string> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  void note(std::string what) {
    std::lock_guard lock(mutex_);
    requests_.push_back(std::move(what));
    changed_.notify_all();
  }

  // Blocks a thread of this server, never one of the dashboard's.
  static Task<ServerResponse> held_show(HeldModelServer* self, std::string body) {
    self->note("show " + body);
    {
      std::unique_lock lock(self->mutex_);
      self->changed_.wait(lock, [&] { return self->open_; });
    }
    ServerResponse res;
    res.status = 404;
    res.content_type = "application/json";
    res.body = R"({"error":"model not found"})";
    co_return res;
  }
  static Task<ServerResponse> tags(HeldModelServer* self) {
    self->note("tags");
    ServerResponse res;
    res.content_type = "application/json";
    res.body = R"({"models":[]})";
    co_return res;
  }
  static std::shared_ptr<const http::Router> router(HeldModelServer* self) {
    std::vector<http::Route> routes;
    routes.push_back(http::post_json_route("/api/show", [self](std::string body) {
      return std::variant<Task<ServerResponse>, http::BodyRejection>(held_show(self, std::move(body)));
    }));
    routes.push_back(http::get_route("/api/tags", [self] { return tags(self); }));
    return std::make_shared<const http::Router>(std::move(routes));
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
  std::vector<std::string> requests_;
  TestServer server_;  // last: its threads stop before the rest goes
};

// While a profile is held at its first step, a second one waits for it; the
// routes that measure nothing, and a body that is refused, answer at once.
TEST(MeasuringJobs, WaitForTheJobBeforeThemWhileTheRestAnswerAtOnce) {
  HeldModelServer ollama;
  TestServer dashboard(dashboard_router(std::make_shared<const DashboardState>(DashboardState{ollama.url()})));
  const std::uint16_t port = dashboard.port();

  auto first = std::async(std::launch::async, [&] { return post_json(port, "/api/profile", R"({"model":"first"})"); });
  ASSERT_TRUE(ollama.wait_for_requests(1));
  auto second = std::async(std::launch::async, [&] { return post_json(port, "/api/profile", R"({"model":"second"})"); });

  EXPECT_EQ(request(port, "GET", "/").status, 200u);
  EXPECT_EQ(request(port, "GET", "/api/proxy").status, 200u);
  const auto apply = post_json(port, "/api/apply", R"({"model":"first","num_ctx":8192,"kv_type":""})");
  EXPECT_EQ(apply.status, 502u);
  EXPECT_EQ(apply.body, "{\"error\":\"invalid KV cache type '' (expected a token like q8_0)\"}");
  EXPECT_EQ(post_json(port, "/api/deep", "{}").status, 422u);
  // The model list asks the server while the second profile is in line.
  const auto models = request(port, "GET", "/api/models");
  EXPECT_EQ(models.status, 200u);
  EXPECT_EQ(models.body, R"({"models":[]})");

  ollama.open();
  const std::string not_found = "{\"error\":\"status 404 Not Found: {\\\"error\\\":\\\"model not found\\\"}\"}";
  const auto first_reply = first.get();
  EXPECT_EQ(first_reply.status, 502u);
  EXPECT_EQ(first_reply.body, not_found);
  const auto second_reply = second.get();
  EXPECT_EQ(second_reply.status, 502u);
  EXPECT_EQ(second_reply.body, not_found);
  EXPECT_EQ(ollama.requests(),
            (std::vector<std::string>{R"(show {"model":"first"})", "tags", R"(show {"model":"second"})"}));
}

}  // namespace
}  // namespace kelvane::dashboard
