#include "dashboard/serve.hpp"

#include <fmt/format.h>

#include <memory>
#include <utility>

#include "dashboard/routes.hpp"
#include "dashboard/state.hpp"
#include "http/server.hpp"
#include "platform/console.hpp"

namespace kelvane::dashboard {

Task<std::string> serve_dashboard(std::string base_url, std::uint16_t port) {
  auto state = std::make_shared<const DashboardState>(DashboardState{std::move(base_url)});
  auto router = dashboard_router(std::move(state));
  // Bind first: a port that is taken ends the command before anything is printed.
  auto listener = co_await http::Listener::bind_loopback(port);
  if (!listener) co_return std::move(listener).error();
  // The port actually bound: with port 0 the system picks it.
  platform::out(fmt::format("[kelvane] dashboard on http://127.0.0.1:{}\n", listener->local_port()));
  co_await http::Listener::serve(std::move(*listener), std::move(router));
  co_return std::string("the dashboard stopped serving");  // serve() never returns
}

}  // namespace kelvane::dashboard
