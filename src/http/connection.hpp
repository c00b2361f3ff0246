#pragma once
// One client connection: a non-blocking socket, the buffer its replies are
// read into, and the guard that holds a request's deadline over it.
//
// The guard is one timer per connection, armed once when a request takes the
// connection and stopped when the request is over (not once per read or
// write). When the deadline passes first, the timer's handler cancels the
// socket's pending operations and marks the connection timed out; every step
// of the request checks that mark. The handler may run on any worker thread,
// so every call on the socket goes through the connection's lock, and a
// handler left over from an earlier request knows itself by its number.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>

namespace kelvane::http::detail {

// The longest reply head the client reads, large enough for any real one;
// a reply body's trailer section has the same bound. Bodies have none.
inline constexpr std::uint32_t k_reply_head_limit = 1 << 20;

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Connection(const boost::asio::any_io_executor& ex);

  // A request takes the connection: `deadline` now guards every step on it.
  // Called once per request, when the request opens the connection or takes
  // it idle from a pool; a deadline already past marks it timed out at once.
  void begin(Clock::time_point deadline);
  // The request is over and the connection idle (it may go to a pool).
  void end();
  // Closes the socket for good and stops the timer.
  void close();

  bool timed_out() const { return timed_out_.load(std::memory_order_acquire); }
  // For an idle connection: true when it is open and nothing has come on it
  // since its last reply, neither bytes nor the peer's close. Such bytes
  // answer no request of ours, and a request sent now would read them as its
  // reply. Looks without waiting; whatever it finds may be consumed.
  bool is_quiet();
  boost::asio::execution_context& context();

  // Runs `f` with the socket, under the lock. `f` must not block: the socket
  // is non-blocking once connected.
  template <class F>
  decltype(auto) with_socket(F&& f) {
    std::lock_guard lock(mutex_);
    return f(socket_);
  }

  // The reply's bytes, kept across the requests of one connection so that a
  // kept-alive connection reads into memory it already has.
  boost::beast::flat_buffer& buffer() { return buffer_; }

 private:
  static void on_timer(std::shared_ptr<Connection> self, unsigned long use, boost::system::error_code ec);
  void stop_locked();

  std::mutex mutex_;
  boost::asio::ip::tcp::socket socket_;
  boost::asio::steady_timer timer_;
  unsigned long use_ = 0;  // counts the requests, so a stale timer handler does nothing
  bool busy_ = false;
  std::atomic<bool> timed_out_{false};
  boost::beast::flat_buffer buffer_;
};

}  // namespace kelvane::http::detail
