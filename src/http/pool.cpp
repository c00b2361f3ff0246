#include "http/pool.hpp"

#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>

namespace kelvane::http::detail {
namespace {

// Servers drop idle keep-alive connections after a while; one idle longer than
// this is more likely dead than useful, so it is closed instead of tried.
constexpr std::chrono::seconds k_idle_limit{90};

boost::asio::execution_context& context_of(boost::asio::ip::tcp::socket& socket) {
  return boost::asio::query(socket.get_executor(), boost::asio::execution::context);
}

}  // namespace

std::optional<boost::asio::ip::tcp::socket> ConnectionPool::take(const std::string& key,
                                                                 boost::asio::execution_context& context) {
  std::lock_guard lock(mutex_);
  auto found = idle_.find(key);
  if (found == idle_.end()) return std::nullopt;
  auto& list = found->second;
  const auto now = Clock::now();
  for (auto it = list.end(); it != list.begin();) {
    --it;
    if (now - it->since > k_idle_limit || !it->socket.is_open()) {
      it = list.erase(it);
      continue;
    }
    if (&context_of(it->socket) != &context) continue;
    std::optional<boost::asio::ip::tcp::socket> socket(std::move(it->socket));
    list.erase(it);
    return socket;
  }
  return std::nullopt;
}

void ConnectionPool::put(const std::string& key, boost::asio::ip::tcp::socket socket) {
  std::lock_guard lock(mutex_);
  idle_[key].push_back(Idle{std::move(socket), Clock::now()});
}

}  // namespace kelvane::http::detail
