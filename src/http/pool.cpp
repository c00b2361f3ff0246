#include "http/pool.hpp"

namespace kelvane::http::detail {
namespace {

// Servers drop idle keep-alive connections after a while; one idle longer than
// this is more likely dead than useful, so it is closed instead of tried.
constexpr std::chrono::seconds k_idle_limit{90};

}  // namespace

ConnectionPool::~ConnectionPool() {
  for (auto& [key, list] : idle_) {
    for (auto& idle : list) idle.connection->close();
  }
}

std::shared_ptr<Connection> ConnectionPool::take(const std::string& key, boost::asio::execution_context& context) {
  std::lock_guard lock(mutex_);
  auto found = idle_.find(key);
  if (found == idle_.end()) return nullptr;
  auto& list = found->second;
  const auto now = Clock::now();
  for (auto it = list.end(); it != list.begin();) {
    --it;
    // A connection that something came on while idle is never sent a request.
    if (now - it->since > k_idle_limit || !it->connection->is_quiet()) {
      it->connection->close();
      it = list.erase(it);
      continue;
    }
    if (&it->connection->context() != &context) continue;
    auto connection = std::move(it->connection);
    list.erase(it);
    return connection;
  }
  return nullptr;
}

void ConnectionPool::put(const std::string& key, std::shared_ptr<Connection> connection) {
  std::lock_guard lock(mutex_);
  idle_[key].push_back(Idle{std::move(connection), Clock::now()});
}

}  // namespace kelvane::http::detail
