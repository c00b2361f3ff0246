#pragma once
// Idle keep-alive connections of one client, by "host:port". Copies of a
// client handle may run requests from several tasks at once, so every access
// takes the lock; a connection is owned by exactly one request while in use
// and by the pool while idle.

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/execution_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace kelvane::http::detail {

class ConnectionPool {
 public:
  // The most recently returned live connection for `key` that belongs to
  // `context` (a socket cannot move to another io_context), or nothing.
  std::optional<boost::asio::ip::tcp::socket> take(const std::string& key,
                                                   boost::asio::execution_context& context);
  void put(const std::string& key, boost::asio::ip::tcp::socket socket);

 private:
  using Clock = std::chrono::steady_clock;
  struct Idle {
    boost::asio::ip::tcp::socket socket;
    Clock::time_point since;
  };

  std::mutex mutex_;
  std::unordered_map<std::string, std::vector<Idle>> idle_;
};

}  // namespace kelvane::http::detail
