// The listening socket and the accept loop.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <string>
#include <utility>

#include "http/server.hpp"
#include "http/server_connection.hpp"
#include "http/socket_handle.hpp"

namespace kelvane::http {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using boost::system::error_code;

struct Listener::Impl {
  explicit Impl(tcp::acceptor a) : acceptor(std::move(a)) {}
  tcp::acceptor acceptor;
};

Listener::Listener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Listener::Listener(Listener&&) noexcept = default;
Listener& Listener::operator=(Listener&&) noexcept = default;
Listener::~Listener() = default;

namespace {

constexpr auto k_try = net::as_tuple(net::use_awaitable);
constexpr int k_backlog = 128;

// Errors that concern one connection that went away before it was taken;
// the next one can be accepted at once.
bool is_connection_error(const error_code& ec) {
  return ec == net::error::connection_refused || ec == net::error::connection_aborted ||
         ec == net::error::connection_reset;
}

}  // namespace

Task<Result<Listener>> Listener::bind_loopback(std::uint16_t port) {
  const std::string address = "127.0.0.1:" + std::to_string(port);
  auto ex = co_await net::this_coro::executor;
  // Opened step by step so that no address-reuse option is set on the way.
  tcp::acceptor acceptor(ex);
  const tcp::endpoint endpoint(net::ip::address_v4::loopback(), port);
  error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) detail::keep_from_children(acceptor);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(k_backlog, ec);
  // The system's words and its error number, as the program's other
  // system errors read.
  if (ec) co_return fail("bind " + address + ": " + ec.message() + " (os error " + std::to_string(ec.value()) + ")");
  co_return Listener(std::make_unique<Impl>(std::move(acceptor)));
}

std::uint16_t Listener::local_port() const {
  error_code ec;
  const auto endpoint = impl_->acceptor.local_endpoint(ec);
  return ec ? 0 : endpoint.port();
}

Task<void> Listener::serve(Listener listener, std::shared_ptr<const Router> router) {
  tcp::acceptor& acceptor = listener.impl_->acceptor;
  const auto ex = acceptor.get_executor();
  net::steady_timer pause(ex);
  for (;;) {
    // Each connection on a strand of its own: its steps never run on two
    // threads at once, while different connections run side by side.
    tcp::socket socket(net::make_strand(ex));
    auto [ec] = co_await acceptor.async_accept(socket, k_try);
    if (ec) {
      if (is_connection_error(ec)) continue;
      // Out of descriptors and the like: wait a moment rather than spin.
      pause.expires_after(std::chrono::seconds(1));
      co_await pause.async_wait(k_try);
      continue;
    }
    detail::keep_from_children(socket);
    const auto conn_ex = socket.get_executor();
    net::co_spawn(conn_ex, detail::serve_connection(std::move(socket), router), net::detached);
  }
}

}  // namespace kelvane::http
