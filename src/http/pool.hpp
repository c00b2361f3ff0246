#pragma once
// Idle keep-alive connections of one client, by "host:port". Copies of a
// client handle may run requests from several tasks at once, so every access
// takes the lock; a connection is owned by exactly one request while in use
// and by the pool while idle.

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/execution_context.hpp>

#include "http/connection.hpp"

namespace kelvane::http::detail {

class ConnectionPool {
 public:
  ConnectionPool() = default;
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;
  // Closes every idle connection.
  ~ConnectionPool();

  // The most recently returned connection for `key` that is still quiet
  // (Connection::is_quiet) and belongs to `context` (a socket cannot move to
  // another io_context), or nothing. Connections found closed, spoilt by
  // stray bytes or idle too long are closed and dropped on the way.
  std::shared_ptr<Connection> take(const std::string& key, boost::asio::execution_context& context);
  // `connection` must be idle (Connection::end).
  void put(const std::string& key, std::shared_ptr<Connection> connection);

 private:
  using Clock = std::chrono::steady_clock;
  struct Idle {
    std::shared_ptr<Connection> connection;
    Clock::time_point since;
  };

  std::mutex mutex_;
  std::unordered_map<std::string, std::vector<Idle>> idle_;
};

}  // namespace kelvane::http::detail
