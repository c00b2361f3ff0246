#include "http/connection.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>

namespace kelvane::http::detail {
namespace {

// Beast reads no more than the buffer's free room at a time (at least 512
// bytes): without room to start with, a large body arrives in thousands of
// small reads, which is slow where each read is costly (Windows sockets).
constexpr std::size_t k_read_room = 64 * 1024;

}  // namespace

Connection::Connection(const boost::asio::any_io_executor& ex) : socket_(ex), timer_(ex) {
  buffer_.reserve(k_read_room);
}

void Connection::begin(Clock::time_point deadline) {
  std::lock_guard lock(mutex_);
  ++use_;
  busy_ = true;
  timed_out_.store(Clock::now() >= deadline, std::memory_order_release);
  timer_.expires_at(deadline);
  timer_.async_wait([self = shared_from_this(), use = use_](boost::system::error_code ec) {
    on_timer(self, use, ec);
  });
}

void Connection::end() {
  std::lock_guard lock(mutex_);
  stop_locked();
}

void Connection::close() {
  std::lock_guard lock(mutex_);
  stop_locked();
  boost::system::error_code ignored;
  socket_.close(ignored);
}

void Connection::stop_locked() {
  if (!busy_) return;
  busy_ = false;
  ++use_;
  timer_.cancel();
}

bool Connection::is_quiet() {
  std::lock_guard lock(mutex_);
  if (!socket_.is_open()) return false;
  // The socket is non-blocking: a read that would wait means nothing is
  // there. A byte, the end of the stream or an error all mean it is spoilt.
  char probe = 0;
  boost::system::error_code ec;
  socket_.read_some(boost::asio::buffer(&probe, 1), ec);
  return ec == boost::asio::error::would_block || ec == boost::asio::error::try_again;
}

boost::asio::execution_context& Connection::context() {
  return boost::asio::query(socket_.get_executor(), boost::asio::execution::context);
}

void Connection::on_timer(std::shared_ptr<Connection> self, unsigned long use, boost::system::error_code ec) {
  if (ec == boost::asio::error::operation_aborted) return;
  std::lock_guard lock(self->mutex_);
  if (use != self->use_ || !self->busy_) return;
  self->timed_out_.store(true, std::memory_order_release);
  boost::system::error_code ignored;
  self->socket_.cancel(ignored);
}

}  // namespace kelvane::http::detail
