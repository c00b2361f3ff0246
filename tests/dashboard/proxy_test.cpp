// The serving-proxy probe: a 2xx status within the deadline is healthy,
// anything else is not, and the route never fails.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dashboard/jobs.hpp"
#include "dashboard/routes.hpp"
#include "loopback.hpp"
#include "support/run_sync.hpp"

namespace kelvane::dashboard {
namespace {

using http::ServerResponse;
using testing::request;
using testing::TestServer;

Task<ServerResponse> status_only(unsigned status) {
  ServerResponse res;
  res.status = status;
  co_return res;
}

// A stand-in proxy: /health answers 204, /sick 503.
std::shared_ptr<const http::Router> proxy_router() {
  std::vector<http::Route> routes;
  routes.push_back(http::get_route("/health", [] { return status_only(204); }));
  routes.push_back(http::get_route("/sick", [] { return status_only(503); }));
  return std::make_shared<const http::Router>(std::move(routes));
}

TEST(ProxyProbe, OnlyA2xxStatusIsHealthy) {
  std::optional<TestServer> proxy(std::in_place, proxy_router(), 1);
  const std::string base = "http://127.0.0.1:" + std::to_string(proxy->port());
  struct Row {
    const char* name;
    std::string url;
    bool healthy;
  };
  const Row rows[] = {
      {"204", base + "/health", true},
      {"503", base + "/sick", false},
      {"404", base + "/nothing", false},
      {"no URL at all", "not a url", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    testing::Runner run;
    EXPECT_EQ(run(probe_health(row.url)), row.healthy);
  }
  const std::uint16_t gone = proxy->port();
  proxy.reset();
  testing::Runner run;
  EXPECT_FALSE(run(probe_health("http://127.0.0.1:" + std::to_string(gone) + "/health")));
}

// The route asks the fixed port 3457: with nothing there the answer is
// "down"; when the test can take the port itself, also "healthy".
TEST(ProxyRoute, AnswersTheFlagAtTheFixedAddress) {
  TestServer dashboard(dashboard_router(std::make_shared<const DashboardState>(DashboardState{"http://127.0.0.1:1"})));
  std::optional<TestServer> proxy;
  try {
    proxy.emplace(proxy_router(), 1, 3457);
  } catch (const std::exception&) {
    GTEST_SKIP() << "port 3457 is in use on this machine";
  }
  const auto up = request(dashboard.port(), "GET", "/api/proxy");
  EXPECT_EQ(up.status, 200u);
  EXPECT_EQ(up.header("content-type"), "application/json");
  EXPECT_EQ(up.body, "{\"healthy\":true}");

  proxy.reset();
  const auto down = request(dashboard.port(), "GET", "/api/proxy");
  EXPECT_EQ(down.status, 200u);
  EXPECT_EQ(down.body, "{\"healthy\":false}");
}

}  // namespace
}  // namespace kelvane::dashboard
