/*
 * Runs a scripted HTTP server for tests on its own io_context thread. The constructor binds an
 * OS-chosen port and spawns accept_loop, which picks a Script for each accepted connection by
 * arrival count and spawns serve_connection. That coroutine frames each request by its head and
 * Content-Length, records it in Shared, writes the chosen step's chunks, then keeps reading,
 * closes or goes silent. Shared is held through shared_ptr by the server object and every
 * coroutine; its mutex guards the request log and answer count that the test thread reads.
 * Destruction stops the io_context and joins the thread.
 */
#include "fake_server.hpp"

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cctype>
#include <condition_variable>
#include <mutex>

#include "base/task.hpp"

namespace kelvane::http::testing {

namespace net = boost::asio;
using tcp = net::ip::tcp;

struct FakeServer::Shared {
  std::vector<Script> scripts;
  // Atomic because the accept loop increments it on the server thread while accepted() reads it
  // from the test thread.
  std::atomic<int> accepted{0};
  // Set from the test thread by release() and polled by serving coroutines; it is never reset.
  std::atomic<bool> released{false};
  // Mutable so the const accessors requests() and wait_answered() can lock it.
  mutable std::mutex mutex;
  mutable std::condition_variable answered_more;
  std::vector<std::string> requests;
  // Guarded by mutex and counted over all connections together, so wait_answered(n) means n
  // answers in total.
  int answered = 0;

  // The count changes under the lock and the notify follows after unlocking; a waiter re-checks
  // its predicate, so it cannot miss the change. notify_all wakes every waiter, each of which may
  // wait for a different count.
  void count_answer() {
    {
      std::lock_guard lock(mutex);
      ++answered;
    }
    answered_more.notify_all();
  }
};

namespace {

// Lowercases a copy so the header name matches in any letter case. The leading "\r\n" means a
// header on the first line, the request line, is never matched. Without the header it returns 0,
// so the request is its head alone. The 17 skipped characters are the searched text; stoul then
// skips the blank and stops at the "\r", so "\r\nContent-Length: 5\r\n" yields 5.
std::size_t content_length(const std::string& head) {
  std::string lower(head);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  auto at = lower.find("\r\ncontent-length:");
  if (at == std::string::npos) return 0;
  return std::stoul(lower.substr(at + 17));
}

// The buffer lives across loop turns, so bytes read past one request stay for the next one on this
// connection.
Task<void> serve_connection(std::shared_ptr<FakeServer::Shared> shared, tcp::socket socket, Script script) {
  auto ex = co_await net::this_coro::executor;
  std::string buffer;
  boost::system::error_code ec;
  // index counts requests on this connection and selects the step that answers each one.
  for (std::size_t index = 0;; ++index) {
    // One request: the head, then as many body bytes as it announces.
    std::size_t head_size = co_await net::async_read_until(socket, net::dynamic_buffer(buffer), "\r\n\r\n",
                                                           net::redirect_error(net::use_awaitable, ec));
    // A read error, including the client closing, ends the connection quietly without counting an
    // answer.
    if (ec) co_return;
    // head_size includes the blank-line delimiter, and async_read_until may already have pulled in
    // body bytes. For example, a 40-byte head with Content-Length 10 and 45 bytes buffered gives a
    // total of 50, so exactly 5 more bytes are read.
    std::size_t total = head_size + content_length(buffer.substr(0, head_size));
    if (buffer.size() < total) {
      co_await net::async_read(socket, net::dynamic_buffer(buffer), net::transfer_exactly(total - buffer.size()),
                               net::redirect_error(net::use_awaitable, ec));
      if (ec) co_return;
    }
    {
      // Locked because the test thread may call requests() at the same time.
      std::lock_guard lock(shared->mutex);
      shared->requests.push_back(buffer.substr(0, total));
    }
    // Only this request is dropped; any bytes of a following request stay buffered.
    buffer.erase(0, total);

    // Requests past the end of the script reuse its last step.
    const Step& step = script[std::min(index, script.size() - 1)];
    for (const Chunk& chunk : step.chunks) {
      // A held chunk waits in 1 ms polls until release() is called. The check runs before the
      // chunk's own delay, so the delay counts from the release.
      while (chunk.held && !shared->released) {
        net::steady_timer pause(ex, std::chrono::milliseconds(1));
        co_await pause.async_wait(net::redirect_error(net::use_awaitable, ec));
      }
      if (chunk.delay.count() > 0) {
        net::steady_timer pause(ex, chunk.delay);
        co_await pause.async_wait(net::redirect_error(net::use_awaitable, ec));
      }
      // A failed write ends the connection, and the step is not counted as answered.
      co_await net::async_write(socket, net::buffer(chunk.bytes), net::redirect_error(net::use_awaitable, ec));
      if (ec) co_return;
    }
    // The answer is counted only after the socket is closed, so a wait_answered() that returns
    // guarantees the close has happened.
    if (step.then == Step::Then::Close) {
      socket.shutdown(tcp::socket::shutdown_both, ec);
      socket.close(ec);
      shared->count_answer();
      co_return;
    }
    shared->count_answer();
    if (step.then == Step::Then::Hang) {
      // Silent but open until the server is torn down.
      net::steady_timer forever(ex, std::chrono::hours(1));
      co_await forever.async_wait(net::redirect_error(net::use_awaitable, ec));
      co_return;
    }
  }
}

// The acceptor is moved into this coroutine. An accept error ends the loop and stops new
// connections.
Task<void> accept_loop(std::shared_ptr<FakeServer::Shared> shared, tcp::acceptor acceptor) {
  for (;;) {
    boost::system::error_code ec;
    tcp::socket socket = co_await acceptor.async_accept(net::redirect_error(net::use_awaitable, ec));
    if (ec) co_return;
    // The post-increment gives the first connection index 0; later connections beyond the script
    // list reuse the last script.
    const int index = shared->accepted++;
    const auto& scripts = shared->scripts;
    // Each connection gets its own copy of its script.
    Script script = scripts[std::min<std::size_t>(index, scripts.size() - 1)];
    // Connections are served concurrently as detached coroutines on the single server thread.
    net::co_spawn(acceptor.get_executor(), serve_connection(shared, std::move(socket), std::move(script)),
                  net::detached);
  }
}

}  // namespace

// The acceptor is bound synchronously, so port_ is known before the constructor returns. Clients
// that connect early wait in the backlog until the accept loop runs. IPv6 addresses are bracketed
// for use in URLs, so "::1" becomes "[::1]".
FakeServer::FakeServer(std::vector<Script> scripts, std::string address) : shared_(std::make_shared<Shared>()) {
  shared_->scripts = std::move(scripts);
  const auto ip = net::ip::make_address(address);
  tcp::acceptor acceptor(ioc_, tcp::endpoint(ip, 0));
  port_ = acceptor.local_endpoint().port();
  host_ = ip.is_v6() ? "[" + address + "]" : address;
  net::co_spawn(ioc_, accept_loop(shared_, std::move(acceptor)), net::detached);
  // The thread starts last, once the accept loop is queued, so run() has work and does not return
  // at once.
  thread_ = std::thread([this] { ioc_.run(); });
}

FakeServer::~FakeServer() {
  // stop() makes run() return. The join must come before the members, ioc_ among them, are
  // destroyed.
  ioc_.stop();
  thread_.join();
}

std::string FakeServer::url(const std::string& path) const {
  return "http://" + host_ + ":" + std::to_string(port_) + path;
}

// Returns a copy taken under the lock, so the caller never touches the live vector.
std::vector<std::string> FakeServer::requests() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->requests;
}

int FakeServer::accepted() const { return shared_->accepted; }

// Blocks until the total reaches steps and does not time out, so a count that is never reached
// hangs the test.
void FakeServer::wait_answered(int steps) const {
  std::unique_lock lock(shared_->mutex);
  shared_->answered_more.wait(lock, [&] { return shared_->answered >= steps; });
}

void FakeServer::release() { shared_->released = true; }

// The acceptor closes when the function returns, so the returned port was free a moment before but
// is no longer bound by anything here.
std::uint16_t closed_port() {
  net::io_context ioc;
  tcp::acceptor acceptor(ioc, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
  return acceptor.local_endpoint().port();
}

}  // namespace kelvane::http::testing
