// Large request bodies through the HTTP client: how long a POST of a few
// megabytes takes against a local server that reads it all, and how close to
// its deadline a POST gives up when the server reads nothing at all.
//
//   large_post_bench [megabytes]     (default 64)
//
// The client runs on an io_context served by one thread and again by one
// thread per logical processor (the program's runtime): with one thread
// nothing but the request itself can notice the deadline.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include "base/task.hpp"
#include "http/client.hpp"

namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using kelvane::Task;

enum class Mode { ReadAll, NeverRead };

// Reads each request whole (head and Content-Length body) and answers "{}";
// or, in NeverRead mode, leaves every byte unread until it is torn down.
Task<void> serve_connection(tcp::socket socket, Mode mode) {
  boost::system::error_code ec;
  if (mode == Mode::NeverRead) {
    net::steady_timer forever(socket.get_executor(), std::chrono::hours(1));
    co_await forever.async_wait(net::redirect_error(net::use_awaitable, ec));
    co_return;
  }
  const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}";
  std::string buffer;
  std::vector<char> scratch(256 * 1024);
  for (;;) {
    const std::size_t head = co_await net::async_read_until(socket, net::dynamic_buffer(buffer), "\r\n\r\n",
                                                            net::redirect_error(net::use_awaitable, ec));
    if (ec) co_return;
    std::size_t length = 0;
    if (auto at = buffer.find("Content-Length: "); at != std::string::npos && at < head) {
      length = std::strtoull(buffer.c_str() + at + 16, nullptr, 10);
    }
    // The body is counted and dropped, so the server's own memory does not
    // weigh on the figures.
    const std::size_t buffered = std::min(buffer.size() - head, length);
    buffer.erase(0, head + buffered);
    for (std::size_t left = length - buffered; left > 0;) {
      const std::size_t n = co_await socket.async_read_some(
          net::buffer(scratch.data(), std::min(left, scratch.size())), net::redirect_error(net::use_awaitable, ec));
      if (ec) co_return;
      left -= n;
    }
    co_await net::async_write(socket, net::buffer(answer), net::redirect_error(net::use_awaitable, ec));
    if (ec) co_return;
  }
}

Task<void> accept_loop(tcp::acceptor acceptor, Mode mode) {
  for (;;) {
    boost::system::error_code ec;
    tcp::socket socket = co_await acceptor.async_accept(net::redirect_error(net::use_awaitable, ec));
    if (ec) co_return;
    net::co_spawn(acceptor.get_executor(), serve_connection(std::move(socket), mode), net::detached);
  }
}

class Server {
 public:
  explicit Server(Mode mode) {
    tcp::acceptor acceptor(ioc_, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
    port_ = acceptor.local_endpoint().port();
    net::co_spawn(ioc_, accept_loop(std::move(acceptor), mode), net::detached);
    thread_ = std::thread([this] { ioc_.run(); });
  }
  ~Server() {
    ioc_.stop();
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/api/chat"; }

 private:
  net::io_context ioc_;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

struct Timed {
  double ms = 0;
  std::string outcome;
};

Task<std::vector<Timed>> post_each(kelvane::http::Client client, std::string url, std::string body, int times) {
  std::vector<Timed> out;
  for (int i = 0; i < times; ++i) {
    std::string copy = body;  // the caller's own copy, made before the clock starts
    const auto start = Clock::now();
    auto reply = co_await client.post_json(url, std::move(copy));
    Timed t;
    t.ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (auto* e = std::get_if<kelvane::http::Error>(&reply)) {
      t.outcome = e->text.substr(e->text.rfind(": ") + 2);
    } else {
      t.outcome = "status " + std::to_string(std::get<kelvane::http::Response>(reply).status);
    }
    out.push_back(std::move(t));
  }
  co_return out;
}

// `times` POSTs one after the other through one client (the first on a new
// connection, later ones on the kept-alive one), on `threads` threads.
std::vector<Timed> run(Mode mode, std::chrono::milliseconds deadline, const std::string& body, int times,
                       unsigned threads) {
  Server server(mode);
  net::io_context ioc;
  auto built = kelvane::http::Client::build(kelvane::http::ClientConfig{deadline});
  if (!built.ok()) {
    std::fprintf(stderr, "client build failed\n");
    std::exit(1);
  }
  auto done = net::co_spawn(ioc, post_each(*built, server.url(), body, times), net::use_future);
  std::vector<std::thread> helpers;
  for (unsigned i = 1; i < threads; ++i) helpers.emplace_back([&] { ioc.run(); });
  ioc.run();
  for (auto& t : helpers) t.join();
  return done.get();
}

void print(const char* what, unsigned threads, const std::vector<Timed>& rows) {
  std::printf("%-34s %2u thread(s):", what, threads);
  for (const auto& r : rows) std::printf("  %8.1f ms (%s)", r.ms, r.outcome.c_str());
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  const long megabytes = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 64;
  if (megabytes <= 0) {
    std::fprintf(stderr, "usage: large_post_bench [megabytes]\n");
    return 2;
  }
  const std::string body(static_cast<std::size_t>(megabytes) << 20, 'x');
  const unsigned all = std::max(1u, std::thread::hardware_concurrency());
  std::printf("POST of %ld MiB\n", megabytes);
  for (unsigned threads : {1u, all}) {
    print("server reads it, 10 s deadline", threads, run(Mode::ReadAll, 10s, body, 3, threads));
    print("server reads nothing, 700 ms", threads, run(Mode::NeverRead, 700ms, body, 1, threads));
  }
  return 0;
}
