// The dashboard's route table over loopback: the page, what each route
// refuses before a job runs, and how a failing job answers. Nothing here
// needs a model server: the base URL points at a port where nothing listens.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <memory>
#include <string>

#include "dashboard/page.hpp"
#include "dashboard/routes.hpp"
#include "loopback.hpp"

namespace kelvane::dashboard {
namespace {

using testing::post_json;
using testing::RawConnection;
using testing::request;
using testing::TestServer;

// A loopback port that was free a moment ago.
std::uint16_t unused_port() {
  // Port 0 asks the OS for a free port. The acceptor closes on return, so calls to that port are
  // refused.
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::address_v4::loopback(), 0});
  return a.local_endpoint().port();
}

class DashboardRoutes : public ::testing::Test {
 protected:
  // Declared before server so it is initialised first; the server's state is built from it. The
  // trailing slash is kept on purpose.
  const std::string dead_url = "http://127.0.0.1:" + std::to_string(unused_port()) + "/";
  TestServer server{dashboard_router(std::make_shared<const DashboardState>(DashboardState{dead_url}))};
  std::uint16_t port() const { return server.port(); }
};

TEST_F(DashboardRoutes, ThePageIsServedUnchanged) {
  const auto get = request(port(), "GET", "/");
  EXPECT_EQ(get.status, 200u);
  EXPECT_EQ(get.header("content-type"), "text/html; charset=utf-8");
  EXPECT_EQ(get.body, std::string(DASHBOARD_HTML));
  // A query string does not change what is served.
  EXPECT_EQ(request(port(), "GET", "/?reload=1").body, get.body);

  // HEAD carries the same headers, and its content-length is the full page's size.
  const auto head = request(port(), "HEAD", "/");
  EXPECT_EQ(head.status, 200u);
  EXPECT_EQ(head.header("content-type"), "text/html; charset=utf-8");
  EXPECT_EQ(head.header("content-length"), std::to_string(DASHBOARD_HTML.size()));
}

// Another site must not be able to show the page in a frame under a decoy.
TEST_F(DashboardRoutes, ThePageRefusesToBeFramed) {
  for (const char* method : {"GET", "HEAD"}) {
    SCOPED_TRACE(method);
    const auto r = request(port(), method, "/");
    EXPECT_EQ(r.header("x-frame-options"), "DENY");
    EXPECT_EQ(r.header("content-security-policy"), "frame-ancestors 'none'");
  }
}

TEST_F(DashboardRoutes, EachPathCarriesOneMethod) {
  struct Row {
    const char* name;
    std::string method, path;
    unsigned status;
    std::string allow;
  };
  // A known path with the wrong method gets 405 and an Allow header with the accepted methods. An
  // unknown path gets 404 with no Allow, and that includes a trailing slash or a file name. Both
  // have empty bodies.
  const Row rows[] = {
      {"GET on profile", "GET", "/api/profile", 405, "POST"},
      {"POST on the page", "POST", "/", 405, "GET,HEAD"},
      {"OPTIONS on deep", "OPTIONS", "/api/deep", 405, "POST"},
      {"PUT on apply", "PUT", "/api/apply", 405, "POST"},
      {"POST on models", "POST", "/api/models", 405, "GET,HEAD"},
      {"DELETE on proxy", "DELETE", "/api/proxy", 405, "GET,HEAD"},
      {"models with a trailing slash", "GET", "/api/models/", 404, ""},
      {"a page file name", "GET", "/index.html", 404, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto r = request(port(), row.method, row.path);
    EXPECT_EQ(r.status, row.status);
    EXPECT_EQ(r.header("allow"), row.allow);
    EXPECT_EQ(r.body, "");
  }
}

TEST_F(DashboardRoutes, BodiesThatDoNotBecomeRecordsNeverReachAJob) {
  struct Row {
    const char* name;
    std::string path, body;
    unsigned status;
    std::string text;
  };
  // 400 means the bytes are not JSON, as with an empty body, an unquoted key or bad UTF-8. 422
  // means the JSON parses but does not fit the record. For example, "{}" is two bytes, so the
  // missing model is reported at column 2.
  const std::string misfit = "Failed to deserialize the JSON body into the target type: ";
  const std::string malformed = "Failed to parse the request body as JSON: ";
  const Row rows[] = {
      {"empty object to profile", "/api/profile", "{}", 422, misfit + "missing field `model` at line 1 column 2"},
      {"empty object to deep", "/api/deep", "{}", 422, misfit + "missing field `model` at line 1 column 2"},
      {"empty object to apply", "/api/apply", "{}", 422, misfit + "missing field `model` at line 1 column 2"},
      {"empty body", "/api/profile", "", 400, malformed + "EOF while parsing a value at line 1 column 0"},
      {"deep without num_ctx", "/api/deep", R"({"model":"m"})", 422,
       misfit + "missing field `num_ctx` at line 1 column 13"},
      {"a string in ctx", "/api/profile", R"({"model":"m","ctx":[2048,"x"]})", 422,
       misfit + "ctx[1]: invalid type: string \"x\", expected u32 at line 1 column 28"},
      {"gen_tokens null", "/api/deep", R"({"model":"m","num_ctx":1,"gen_tokens":null})", 422,
       misfit + "gen_tokens: invalid type: null, expected u32 at line 1 column 42"},
      {"num_ctx negative", "/api/apply", R"({"model":"m","num_ctx":-1})", 422,
       misfit + "num_ctx: invalid value: integer `-1`, expected u32 at line 1 column 25"},
      {"num_ctx fractional", "/api/apply", R"({"model":"m","num_ctx":8192.5})", 422,
       misfit + "num_ctx: invalid type: floating point `8192.5`, expected u32 at line 1 column 29"},
      {"apply array too short", "/api/apply", R"(["m",8192])", 422,
       misfit + "invalid length 2, expected struct ApplyReq with 3 elements at line 1 column 10"},
      {"duplicate field", "/api/apply", R"({"model":"m","model":"m","num_ctx":1})", 422,
       misfit + "duplicate field `model` at line 1 column 20"},
      {"Model in other letter case", "/api/apply", R"({"Model":"m","num_ctx":1})", 422,
       misfit + "missing field `model` at line 1 column 25"},
      {"not JSON", "/api/deep", "{model}", 400, malformed + "key must be a string at line 1 column 2"},
      {"model not UTF-8", "/api/profile", "{\"model\":\"\xC3(\"}", 400,
       malformed + "model: invalid unicode code point at line 1 column 12"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto r = post_json(port(), row.path, row.body);
    EXPECT_EQ(r.status, row.status);
    // Every refusal is plain text, while job failures answer as JSON.
    EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r.body, row.text);
  }
}

TEST_F(DashboardRoutes, AFailingJobAnswers502AndTheConnectionGoesOn) {
  // One raw connection carries three requests, so a 502 from a failed job must not close it.
  RawConnection c(port());
  ASSERT_TRUE(c.send("GET /api/models HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  const auto failed = c.read_reply();
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->status, 502u);
  EXPECT_EQ(failed->header("content-type"), "application/json");
  // The client strips the trailing "/" of the base URL before it asks.
  const std::string url = dead_url.substr(0, dead_url.size() - 1) + "/api/tags";
  // The error names the step ("tags send"), the full URL and the OS reason.
  EXPECT_EQ(failed->body, "{\"error\":\"tags send: error sending request for url (" + url + "): connection refused\"}");

  const std::string profile = R"({"model":"m","ctx":[2048]})";
  ASSERT_TRUE(c.send("POST /api/profile HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
                     std::to_string(profile.size()) + "\r\n\r\n" + profile));
  const auto show_failed = c.read_reply();
  ASSERT_TRUE(show_failed);
  EXPECT_EQ(show_failed->status, 502u);
  // Profile fails at its first call, /api/show, so only the prefix is pinned.
  EXPECT_EQ(show_failed->body.rfind("{\"error\":\"/api/show send: ", 0), 0u) << show_failed->body;

  // After two failed jobs, the page still answers on the same connection.
  ASSERT_TRUE(c.send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  const auto page = c.read_reply();
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200u);
}

}  // namespace
}  // namespace kelvane::dashboard
