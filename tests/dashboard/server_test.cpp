// The HTTP framework as a client sees it: the loopback host check, routing,
// 404 and 405, HEAD, the body rejections and the body limit, keep-alive, the
// HTTP/2 preface, hostile heads and framing, the bounds on text whose length
// the client picks, the headers on every reply, and sockets kept from child
// processes.
// A small router of its own stands in for the dashboard's, so each answer
// shows which part of the framework produced it.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#else
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <future>
#include <memory>
#include <stdexcept>
#include <variant>
#include <string>
#include <vector>

#include "http/client.hpp"
#include "http/server.hpp"
#include "loopback.hpp"

namespace kelvane {
namespace {

using http::BodyRejection;
using http::ServerResponse;
using testing::post_json;
using testing::RawConnection;
using testing::request;
using testing::TestServer;

// How many times a handler (or a body reader) has run.
std::atomic<int> g_runs{0};

Task<ServerResponse> page() {
  ++g_runs;
  ServerResponse res;
  res.content_type = "text/html; charset=utf-8";
  res.body = "<p>the page</p>";
  co_return res;
}

Task<ServerResponse> echo_size(std::size_t size) {
  ServerResponse res;
  res.content_type = "application/json";
  res.body = "{\"size\":" + std::to_string(size) + "}";
  co_return res;
}

Task<ServerResponse> boom() {
  throw std::runtime_error("handler failed");
  co_return ServerResponse{};
}

// POST /echo reads any body; "bad" and "misfit" stand for the two classes of
// reading error.
std::variant<Task<ServerResponse>, BodyRejection> read_echo(std::string body) {
  ++g_runs;
  if (body == "bad") return BodyRejection{BodyRejection::Kind::Malformed, "expected value at line 1 column 1"};
  if (body == "misfit") return BodyRejection{BodyRejection::Kind::Mismatch, "missing field `x` at line 1 column 6"};
  return echo_size(body.size());
}

std::shared_ptr<const http::Router> test_router() {
  std::vector<http::Route> routes;
  routes.push_back(http::get_route("/", [] { return page(); }));
  routes.push_back(http::get_route("/boom", [] { return boom(); }));
  routes.push_back(http::post_json_route("/echo", read_echo));
  return std::make_shared<const http::Router>(std::move(routes));
}

class ServerTest : public ::testing::Test {
 protected:
  TestServer server{test_router()};
  std::uint16_t port() const { return server.port(); }
};

TEST_F(ServerTest, RoutesMethodsAndAllow) {
  struct Row {
    const char* name;
    std::string method, path;
    unsigned status;
    std::string allow;  // expected Allow header; empty: none
  };
  const Row rows[] = {
      {"GET route", "GET", "/", 200, ""},
      {"query plays no part", "GET", "/?x=1", 200, ""},
      {"POST on a GET route", "POST", "/", 405, "GET,HEAD"},
      {"OPTIONS on a GET route", "OPTIONS", "/", 405, "GET,HEAD"},
      {"GET on a POST route", "GET", "/echo", 405, "POST"},
      {"OPTIONS on a POST route", "OPTIONS", "/echo", 405, "POST"},
      {"HEAD on a POST route", "HEAD", "/echo", 405, "POST"},
      {"unknown path", "GET", "/nothing", 404, ""},
      {"trailing slash counts", "GET", "/echo/", 404, ""},
      {"letter case counts", "GET", "/Boom", 404, ""},
      {"a page file name", "GET", "/index.html", 404, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto r = request(port(), row.method, row.path);
    EXPECT_EQ(r.status, row.status);
    EXPECT_EQ(r.header("allow"), row.allow);
    if (row.status != 200) {
      EXPECT_EQ(r.body, "");
      EXPECT_EQ(r.header("content-length"), "0");
      EXPECT_FALSE(r.has("content-type"));
    }
  }
}

TEST_F(ServerTest, HeadAnswersTheGetHeadersWithoutTheBody) {
  RawConnection c(port());
  ASSERT_TRUE(c.send("HEAD / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\nGET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  const auto head = c.read_reply(true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200u);
  EXPECT_EQ(head->header("content-type"), "text/html; charset=utf-8");
  EXPECT_EQ(head->header("content-length"), "15");
  // Had the HEAD answer carried a body, it would stand where the GET reply's
  // status line is expected.
  const auto get = c.read_reply();
  ASSERT_TRUE(get);
  EXPECT_EQ(get->status, 200u);
  EXPECT_EQ(get->body, "<p>the page</p>");
}

TEST_F(ServerTest, ContentTypeDecidesWhetherTheBodyIsRead) {
  struct Row {
    const char* name;
    std::vector<std::string> headers;
    unsigned status;
  };
  const Row rows[] = {
      {"no content type", {}, 415},
      {"text/plain", {"Content-Type: text/plain"}, 415},
      {"json under another type", {"Content-Type: text/json"}, 415},
      {"json as a parameter only", {"Content-Type: application/x; a=json"}, 415},
      {"not a media type", {"Content-Type: application"}, 415},
      {"not visible ASCII", {"Content-Type: application/json; charset=\xC3\xA9"}, 415},
      {"application/json", {"Content-Type: application/json"}, 200},
      {"letters in any case", {"Content-Type: Application/JSON"}, 200},
      {"with a charset", {"Content-Type: application/json; charset=utf-8"}, 200},
      {"a +json subtype", {"Content-Type: application/vnd.api+json"}, 200},
      {"a +json subtype with a parameter", {"Content-Type: application/problem+json;charset=\"utf-8\""}, 200},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto r = request(port(), "POST", "/echo", row.headers, std::string("{}"));
    EXPECT_EQ(r.status, row.status);
    if (row.status == 415) {
      EXPECT_EQ(r.body, "Expected request with `Content-Type: application/json`");
      EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
    } else {
      EXPECT_EQ(r.body, "{\"size\":2}");
    }
  }
}

TEST_F(ServerTest, ReadingErrorsBecomeTheirPlainTextRejections) {
  const auto malformed = post_json(port(), "/echo", "bad");
  EXPECT_EQ(malformed.status, 400u);
  EXPECT_EQ(malformed.header("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(malformed.body, "Failed to parse the request body as JSON: expected value at line 1 column 1");

  const auto misfit = post_json(port(), "/echo", "misfit");
  EXPECT_EQ(misfit.status, 422u);
  EXPECT_EQ(misfit.header("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(misfit.body,
            "Failed to deserialize the JSON body into the target type: missing field `x` at line 1 column 6");
}

TEST_F(ServerTest, BodyLimitCountsTheBytes) {
  const std::string at_limit(http::k_body_limit, ' ');
  const auto read = post_json(port(), "/echo", at_limit);
  EXPECT_EQ(read.status, 200u);
  EXPECT_EQ(read.body, "{\"size\":2097152}");

  const auto refused = post_json(port(), "/echo", at_limit + " ");
  EXPECT_EQ(refused.status, 413u);
  EXPECT_EQ(refused.header("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(refused.body, "Failed to buffer the request body: length limit exceeded");
}

std::string chunked_post(std::size_t bytes) {
  std::string text = "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::size_t chunk = 64 * 1024;
  for (std::size_t sent = 0; sent < bytes; sent += chunk) {
    const std::size_t n = std::min(chunk, bytes - sent);
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", n);
    text += size + std::string(n, ' ') + "\r\n";
  }
  return text + "0\r\n\r\n";
}

TEST_F(ServerTest, ChunkedBodiesAreCountedAsTheyArrive) {
  struct Row {
    const char* name;
    std::size_t bytes;
    unsigned status;
  };
  const Row rows[] = {{"at the limit", http::k_body_limit, 200}, {"one byte over", http::k_body_limit + 1, 413}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    RawConnection c(port());
    c.send(chunked_post(row.bytes));
    const auto r = c.read_reply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, row.status);
  }
}

TEST_F(ServerTest, KeepAliveServesRequestsOneAfterTheOther) {
  RawConnection c(port());
  // A 404 with a body the route never reads, then two pipelined requests.
  ASSERT_TRUE(c.send("POST /nothing HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 5\r\n\r\nhello"));
  auto first = c.read_reply();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 404u);
  ASSERT_TRUE(c.send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
                     "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: 3\r\n\r\n[1]"));
  auto second = c.read_reply();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->status, 200u);
  EXPECT_EQ(second->body, "<p>the page</p>");
  auto third = c.read_reply();
  ASSERT_TRUE(third);
  EXPECT_EQ(third->body, "{\"size\":3}");
  // A rejection does not end the connection either.
  ASSERT_TRUE(c.send("POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2\r\n\r\n{}GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  auto rejected = c.read_reply();
  ASSERT_TRUE(rejected);
  EXPECT_EQ(rejected->status, 415u);
  auto after = c.read_reply();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 200u);
}

TEST_F(ServerTest, Http10WithoutKeepAliveIsClosedAfterItsReply) {
  RawConnection c(port());
  ASSERT_TRUE(c.send("GET / HTTP/1.0\r\n\r\n"));
  const auto r = c.read_reply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200u);
  EXPECT_EQ(r->body, "<p>the page</p>");
  EXPECT_TRUE(c.closed_by_peer());
}

TEST_F(ServerTest, Http2PrefaceIsClosedWithoutAReply) {
  RawConnection c(port());
  ASSERT_TRUE(c.send(std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + std::string(9, '\0')));
  EXPECT_TRUE(c.closed_by_peer());
}

TEST_F(ServerTest, AThrowingHandlerAnswers500AndTheServerGoesOn) {
  RawConnection c(port());
  ASSERT_TRUE(c.send("GET /boom HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\nGET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  const auto failed = c.read_reply();
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->status, 500u);
  const auto next = c.read_reply();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->status, 200u);
}

TEST_F(ServerTest, ExpectContinueGetsItsInterimReply) {
  RawConnection c(port());
  ASSERT_TRUE(c.send("POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                     "Content-Length: 2\r\nExpect: 100-continue\r\n\r\n"));
  const auto go_on = c.read_reply();
  ASSERT_TRUE(go_on);
  EXPECT_EQ(go_on->status, 100u);
  EXPECT_EQ(go_on->header("x-content-type-options"), "nosniff");
  ASSERT_TRUE(c.send("{}"));
  const auto r = c.read_reply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "{\"size\":2}");
}

TEST(Listener, ABoundPortCannotBeBoundAgain) {
  TestServer first(test_router(), 1);
  boost::asio::io_context io;
  const auto result = testing::bind_now(io, first.port());
  ASSERT_FALSE(result);
  const std::string prefix = "bind 127.0.0.1:" + std::to_string(first.port()) + ": ";
  EXPECT_EQ(result.error().rfind(prefix, 0), 0u) << result.error();
  EXPECT_GT(result.error().size(), prefix.size());
}

const std::string k_foreign = "Host not allowed: the dashboard only answers requests addressed to localhost or a loopback address";
const std::string k_no_host = "Missing Host header";

TEST_F(ServerTest, OnlyLoopbackHostsAreAnswered) {
  struct Row {
    std::string host;  // the Host line's value
    bool served;
  };
  const Row rows[] = {
      {"127.0.0.1", true},
      {"127.0.0.1:8770", true},
      {"127.255.3.4:1", true},
      {"localhost", true},
      {"LocalHost:8770", true},
      {"localhost.", true},
      {"localhost.:8770", true},
      {"[::1]", true},
      {"[::1]:8770", true},
      {"", false},
      {"evil.example", false},
      {"evil.example:8770", false},
      {"localhost.evil.example", false},
      {"127.0.0.1.evil.example", false},
      {"localhost..", false},
      {"128.0.0.1", false},
      {"0.0.0.0", false},
      {"0127.0.0.1", false},
      {"127.1", false},
      {"127.0.0.256", false},
      {"user@127.0.0.1", false},
      {"127.0.0.1@evil.example", false},
      {"127.0.0.1:99999", false},
      {"127.0.0.1:", false},
      {"127.0.0.1:80:80", false},
      {"127.0.0.1:x", false},
      {"[::2]", false},
      {"[::1", false},
      {"::1", false},
      {"[::ffff:127.0.0.1]", false},
      {"local host", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE("Host: " + row.host);
    const int runs = g_runs;
    RawConnection c(port());
    ASSERT_TRUE(c.send("GET / HTTP/1.1\r\nHost: " + row.host + "\r\n\r\n"));
    const auto r = c.read_reply();
    ASSERT_TRUE(r);
    if (row.served) {
      EXPECT_EQ(r->status, 200u);
      EXPECT_EQ(r->body, "<p>the page</p>");
    } else {
      EXPECT_EQ(r->status, 403u);
      EXPECT_EQ(r->header("content-type"), "text/plain; charset=utf-8");
      EXPECT_EQ(r->body, k_foreign);
      EXPECT_EQ(g_runs, runs);
    }
  }
}

TEST_F(ServerTest, AnHttp11RequestWithoutHostIsRefusedAndTheConnectionClosed) {
  const int runs = g_runs;
  for (const char* method : {"GET", "HEAD"}) {
    SCOPED_TRACE(method);
    RawConnection c(port());
    ASSERT_TRUE(c.send(std::string(method) + " / HTTP/1.1\r\n\r\nGET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    const bool head = std::string(method) == "HEAD";
    const auto r = c.read_reply(head);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400u);
    EXPECT_EQ(r->header("content-type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r->header("content-length"), std::to_string(k_no_host.size()));
    EXPECT_EQ(r->body, head ? "" : k_no_host);
    EXPECT_TRUE(c.closed_by_peer());
  }
  EXPECT_EQ(g_runs, runs);
  // An HTTP/1.0 request without Host is still served
  // (Http10WithoutKeepAliveIsClosedAfterItsReply).
}

TEST_F(ServerTest, AForeignHostIsRefusedBeforeAnythingElseAndTheConnectionGoesOn) {
  const int runs = g_runs;
  RawConnection c(port());
  // A JSON POST that would reach its reader, a path without a route, a
  // method the route lacks, HEAD, and two Host lines of which one is foreign
  // and then two loopback ones: each 403, then a loopback request served.
  ASSERT_TRUE(c.send("POST /echo HTTP/1.1\r\nHost: evil.example\r\nContent-Type: application/json\r\n"
                     "Content-Length: 2\r\n\r\n{}"
                     "GET /nothing HTTP/1.1\r\nHost: evil.example\r\n\r\n"
                     "POST / HTTP/1.1\r\nHost: evil.example\r\n\r\n"
                     "POST /echo HTTP/1.1\r\nHost: evil.example\r\n\r\n"));
  for (const char* what : {"reader", "no route", "wrong method", "no content type"}) {
    SCOPED_TRACE(what);
    const auto r = c.read_reply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 403u);
    EXPECT_EQ(r->body, k_foreign);
    EXPECT_EQ(r->header("allow"), "");
  }
  ASSERT_TRUE(c.send("HEAD / HTTP/1.1\r\nHost: evil.example:80\r\n\r\n"));
  const auto head = c.read_reply(true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 403u);
  EXPECT_EQ(head->header("content-length"), std::to_string(k_foreign.size()));
  for (const char* hosts : {"Host: 127.0.0.1\r\nHost: evil.example\r\n", "Host: 127.0.0.1\r\nHost: localhost\r\n"}) {
    SCOPED_TRACE(hosts);
    ASSERT_TRUE(c.send(std::string("GET / HTTP/1.1\r\n") + hosts + "\r\n"));
    const auto r = c.read_reply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 403u);
  }
  EXPECT_EQ(g_runs, runs);
  ASSERT_TRUE(c.send("GET / HTTP/1.1\r\nHost: localhost\r\n\r\n"));
  const auto after = c.read_reply();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 200u);
}

TEST_F(ServerTest, AbsoluteFormTargetsAreRoutedByTheirPath) {
  struct Row {
    std::string target, host;
    unsigned status;
  };
  const Row rows[] = {
      {"http://127.0.0.1:8770/", "127.0.0.1:8770", 200},
      {"HTTP://LOCALHOST/?x=1", "localhost", 200},
      {"http://127.0.0.1", "127.0.0.1", 200},
      {"http://127.0.0.1?x=1", "127.0.0.1", 200},
      {"http://[::1]:8770/echo", "127.0.0.1", 405},
      {"http://127.0.0.1/nothing", "127.0.0.1", 404},
      {"http://127.0.0.1/Boom", "127.0.0.1", 404},
      {"ftp://127.0.0.1/", "127.0.0.1", 404},
      // The target names the host as well: it must be loopback too, whatever Host says.
      {"http://evil.example/", "127.0.0.1", 403},
      {"http://user@127.0.0.1/", "127.0.0.1", 403},
      {"http:///", "127.0.0.1", 403},
      {"http://127.0.0.1/", "evil.example", 403},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.target + " with Host " + row.host);
    RawConnection c(port());
    ASSERT_TRUE(c.send("GET " + row.target + " HTTP/1.1\r\nHost: " + row.host + "\r\n\r\n"));
    const auto r = c.read_reply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, row.status);
    if (row.status == 200) {
      EXPECT_EQ(r->body, "<p>the page</p>");
    }
  }
}

TEST_F(ServerTest, AnOversizedHeaderFieldGets431AndTheServerGoesOn) {
  const std::string big(70 * 1024, 'a');
  const std::string heads[] = {"X-Big: " + big, "X-" + big + ": 1"};
  for (const std::string& field : heads) {
    SCOPED_TRACE(field.substr(0, 8));
    RawConnection c(port());
    ASSERT_TRUE(c.send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n" + field + "\r\n\r\n"));
    const auto r = c.read_reply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 431u);
    EXPECT_TRUE(c.closed_by_peer());
  }
  // The same field as a trailer of a chunked body.
  RawConnection c(port());
  ASSERT_TRUE(c.send("POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                     "Transfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\nX-Big: " + big + "\r\n\r\n"));
  const auto trailer = c.read_reply();
  ASSERT_TRUE(trailer);
  EXPECT_EQ(trailer->status, 400u);
  EXPECT_EQ(trailer->body, "Failed to buffer the request body: request trailer fields too large");

  const auto next = request(port(), "GET", "/");
  EXPECT_EQ(next.status, 200u);
}

// Sends `bytes`, ends the sending side, and reads all the server sends back.
std::string send_and_finish(std::uint16_t port, const std::string& bytes) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket s(io);
  s.connect({boost::asio::ip::address_v4::loopback(), port});
  boost::asio::write(s, boost::asio::buffer(bytes));
  s.shutdown(boost::asio::ip::tcp::socket::shutdown_send);
  std::string got;
  boost::system::error_code ec;
  boost::asio::read(s, boost::asio::dynamic_buffer(got), ec);
  return got;
}

TEST_F(ServerTest, ABodyThatCannotBeReadIsDescribedAsTheRequest) {
  const std::string head = "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n";
  struct Row {
    const char* name;
    std::string request;
    std::string cause;
  };
  const Row rows[] = {
      {"a bad chunk size", head + "Transfer-Encoding: chunked\r\n\r\nzz\r\n", "invalid HTTP request: bad chunk"},
      {"a body cut short", head + "Content-Length: 10\r\n\r\n{\"a\"", "connection closed before the request body was complete"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string got = send_and_finish(port(), row.request);
    EXPECT_EQ(got.rfind("HTTP/1.1 400 ", 0), 0u) << got;
    const std::string body = "Failed to buffer the request body: " + row.cause;
    EXPECT_EQ(got.substr(got.size() - std::min(got.size(), body.size())), body) << got;
  }
}

const std::string k_not_chunked_last = "Bad Transfer-Encoding: chunked must be the last coding, named once";
const std::string k_with_length = "Bad framing: Transfer-Encoding and Content-Length together";
const std::string k_not_implemented = "Transfer-Encoding not implemented: only chunked is supported";

TEST_F(ServerTest, TransferEncodingMustEndInOneChunked) {
  struct Row {
    const char* name;
    std::string fields;  // header lines after Host and Content-Type
    unsigned status;     // 200: read as chunked
    std::string text;
    std::string start = "POST /echo";
    std::string host = "127.0.0.1";
  };
  const Row rows[] = {
      {"chunked", "Transfer-Encoding: chunked", 200, ""},
      {"in capitals", "Transfer-Encoding: CHUNKED", 200, ""},
      {"in mixed case", "Transfer-Encoding: Chunked", 200, ""},
      {"blanks around it", "Transfer-Encoding: \t chunked \t", 200, ""},
      {"empty list elements", "Transfer-Encoding: , chunked ,", 200, ""},
      {"xchunked", "Transfer-Encoding: xchunked", 400, k_not_chunked_last},
      {"gzip alone", "Transfer-Encoding: gzip", 400, k_not_chunked_last},
      {"identity", "Transfer-Encoding: identity", 400, k_not_chunked_last},
      {"an empty value", "Transfer-Encoding: ", 400, k_not_chunked_last},
      {"chunked with a parameter", "Transfer-Encoding: chunked;q=1", 400, k_not_chunked_last},
      {"chunked, gzip", "Transfer-Encoding: chunked, gzip", 400, k_not_chunked_last},
      {"chunked twice", "Transfer-Encoding: chunked,chunked", 400, k_not_chunked_last},
      {"chunked twice in two fields", "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked", 400,
       k_not_chunked_last},
      {"gzip in a field after chunked", "Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip", 400,
       k_not_chunked_last},
      {"gzip in two fields", "Transfer-Encoding: gzip\r\nTransfer-Encoding: gzip", 400, k_not_chunked_last},
      {"gzip, chunked", "Transfer-Encoding: gzip, chunked", 501, k_not_implemented},
      {"case and blanks around the comma", "Transfer-Encoding: GZip ,Chunked", 501, k_not_implemented},
      {"a tab after the comma", "Transfer-Encoding: deflate,\tchunked", 501, k_not_implemented},
      {"gzip, then chunked in a field of its own", "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked", 501,
       k_not_implemented},
      {"Content-Length, then chunked", "Content-Length: 0\r\nTransfer-Encoding: chunked", 400, k_with_length},
      {"chunked, then Content-Length", "Transfer-Encoding: chunked\r\nContent-Length: 0", 400, k_with_length},
      {"gzip with Content-Length", "Transfer-Encoding: gzip\r\nContent-Length: 0", 400, k_with_length},
      {"gzip, chunked with Content-Length", "Transfer-Encoding: gzip, chunked\r\nContent-Length: 0", 400,
       k_with_length},
      // Refused before routing and before the host check.
      {"on a GET route", "Transfer-Encoding: gzip", 400, k_not_chunked_last, "GET /"},
      {"on a path without a route", "Transfer-Encoding: gzip, chunked", 501, k_not_implemented, "POST /nothing"},
      {"HEAD", "Transfer-Encoding: gzip, chunked", 501, k_not_implemented, "HEAD /"},
      {"for a foreign host", "Transfer-Encoding: gzip", 400, k_not_chunked_last, "GET /", "evil.example"},
  };
  // What follows each head. Read as chunked, it is a body of two bytes and
  // then a request of its own; read any other way, it must not be answered.
  const std::string after = "2\r\n{}\r\n0\r\n\r\nGET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  const std::string smuggled = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const int runs = g_runs;
    const bool head = row.start.rfind("HEAD", 0) == 0;
    RawConnection c(port());
    ASSERT_TRUE(c.send(row.start + " HTTP/1.1\r\nHost: " + row.host + "\r\nContent-Type: application/json\r\n" +
                       row.fields + "\r\n\r\n" + (row.status == 200 ? after : smuggled + smuggled)));
    const auto r = c.read_reply(head);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, row.status);
    if (row.status == 200) {
      EXPECT_EQ(r->body, "{\"size\":2}");
      const auto next = c.read_reply();
      ASSERT_TRUE(next);
      EXPECT_EQ(next->body, "<p>the page</p>");
      continue;
    }
    EXPECT_EQ(r->header("content-type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r->header("content-length"), std::to_string(row.text.size()));
    EXPECT_EQ(r->body, head ? "" : row.text);
    // The connection ends with the refusal: nothing after the head is
    // answered, and no reader or handler ran.
    EXPECT_TRUE(c.closed_by_peer());
    EXPECT_EQ(g_runs, runs);
  }
}

TEST_F(ServerTest, AChunkLineIsReadUpToItsBound) {
  const std::string head =
      "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (const std::size_t length : {std::size_t{4096}, std::size_t{4097}}) {
    SCOPED_TRACE(length);
    // The size, then an extension up to the length, then the chunk.
    RawConnection c(port());
    ASSERT_TRUE(c.send(head + "2;" + std::string(length - 2, 'a') + "\r\n{}\r\n0\r\n\r\n"));
    const auto r = c.read_reply();
    ASSERT_TRUE(r);
    if (length <= 4096) {
      EXPECT_EQ(r->status, 200u);
      EXPECT_EQ(r->body, "{\"size\":2}");
    } else {
      EXPECT_EQ(r->status, 400u);
      EXPECT_EQ(r->header("content-type"), "text/plain; charset=utf-8");
      EXPECT_EQ(r->body, "Failed to buffer the request body: chunk line too long");
      EXPECT_TRUE(c.closed_by_peer());
    }
  }
}

TEST_F(ServerTest, TextWithoutEndIsRefusedOnceItPassesItsBound) {
  // Each request stops in the middle of text that is already longer than
  // its bound and would go on: the server answers and closes without
  // waiting for the rest. (A head may take about 400 KiB, a chunk line
  // 4 KiB, the trailer section 400 KiB.)
  const std::string post =
      "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::size_t beyond = 512 * 1024;
  std::string many_fields = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  while (many_fields.size() < beyond) many_fields += "X-Field: value\r\n";
  std::string many_trailers = post + "2\r\n{}\r\n0\r\n";
  while (many_trailers.size() < post.size() + beyond) many_trailers += "X-Field: value\r\n";
  struct Row {
    const char* name;
    std::string bytes;
    unsigned status;
    std::string body;
  };
  const std::string cut = "Failed to buffer the request body: ";
  const Row rows[] = {
      {"a request line", "GET /" + std::string(beyond, 'a'), 431, ""},
      {"header lines", many_fields, 431, ""},
      {"a chunk extension", post + "5;" + std::string(8 * 1024, 'a'), 400, cut + "chunk line too long"},
      {"blanks after a chunk size", post + "5" + std::string(8 * 1024, ' '), 400, cut + "chunk line too long"},
      {"a chunk size of zeros", post + std::string(8 * 1024, '0'), 400, cut + "chunk line too long"},
      {"trailer lines", many_trailers, 400, cut + "request trailer fields too large"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    RawConnection c(port());
    ASSERT_TRUE(c.send(row.bytes));
    const auto r = c.read_reply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, row.status);
    EXPECT_EQ(r->body, row.body);
    EXPECT_TRUE(c.closed_by_peer());
  }
  EXPECT_EQ(request(port(), "GET", "/").status, 200u);
}

TEST_F(ServerTest, AHeaderFieldMayTakeUpTo65533BytesInTheHeadAndInTrailers) {
  // Longer names or values do not fit the parser's field store.
  struct Row {
    const char* name;
    bool as_name;  // the long text is the field's name, else its value
    bool trailer;
  };
  const Row rows[] = {
      {"a name in the head", true, false},
      {"a value in the head", false, false},
      {"a name in a trailer", true, true},
      {"a value in a trailer", false, true},
  };
  for (const Row& row : rows) {
    for (const std::size_t length : {std::size_t{65533}, std::size_t{65534}, std::size_t{65535}}) {
      SCOPED_TRACE(std::string(row.name) + ", " + std::to_string(length) + " bytes");
      const std::string field = row.as_name ? std::string(length, 'n') + ": v" : "X-Long: " + std::string(length, 'v');
      const std::string request =
          row.trailer ? "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                        "Transfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n" + field + "\r\n\r\n"
                      : "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n" + field + "\r\n\r\n";
      RawConnection c(port());
      ASSERT_TRUE(c.send(request));
      const auto r = c.read_reply();
      ASSERT_TRUE(r);
      if (length <= 65533) {
        EXPECT_EQ(r->status, 200u);
        EXPECT_EQ(r->body, row.trailer ? "{\"size\":2}" : "<p>the page</p>");
      } else if (row.trailer) {
        EXPECT_EQ(r->status, 400u);
        EXPECT_EQ(r->body, "Failed to buffer the request body: request trailer fields too large");
        EXPECT_TRUE(c.closed_by_peer());
      } else {
        EXPECT_EQ(r->status, 431u);
        EXPECT_TRUE(c.closed_by_peer());
      }
    }
  }
}

TEST_F(ServerTest, EveryReplySaysNotToSniffItsType) {
  const std::string host = "Host: 127.0.0.1\r\n";
  const std::string json = "Content-Type: application/json\r\n";
  struct Row {
    const char* name;
    std::string bytes;
    unsigned status;
    bool head = false;
  };
  const Row rows[] = {
      {"the page", "GET / HTTP/1.1\r\n" + host + "\r\n", 200},
      {"HEAD of the page", "HEAD / HTTP/1.1\r\n" + host + "\r\n", 200, true},
      {"a JSON reply", "POST /echo HTTP/1.1\r\n" + host + json + "Content-Length: 2\r\n\r\n{}", 200},
      {"no route", "GET /nothing HTTP/1.1\r\n" + host + "\r\n", 404},
      {"wrong method", "POST / HTTP/1.1\r\n" + host + "\r\n", 405},
      {"a foreign host", "GET / HTTP/1.1\r\nHost: evil.example\r\n\r\n", 403},
      {"no Host", "GET / HTTP/1.1\r\n\r\n", 400},
      {"no JSON content type", "POST /echo HTTP/1.1\r\n" + host + "Content-Length: 2\r\n\r\n{}", 415},
      {"not JSON", "POST /echo HTTP/1.1\r\n" + host + json + "Content-Length: 3\r\n\r\nbad", 400},
      {"JSON that does not fit", "POST /echo HTTP/1.1\r\n" + host + json + "Content-Length: 6\r\n\r\nmisfit", 422},
      {"a body too large", "POST /echo HTTP/1.1\r\n" + host + json + "Content-Length: 2097153\r\n\r\n", 413},
      {"a bad chunk", "POST /echo HTTP/1.1\r\n" + host + json + "Transfer-Encoding: chunked\r\n\r\nzz\r\n", 400},
      {"a coding not chunked", "POST /echo HTTP/1.1\r\n" + host + json + "Transfer-Encoding: gzip\r\n\r\n", 400},
      {"a coding not implemented",
       "POST /echo HTTP/1.1\r\n" + host + json + "Transfer-Encoding: gzip, chunked\r\n\r\n", 501},
      {"a head too large", "GET / HTTP/1.1\r\n" + host + "X-Big: " + std::string(70 * 1024, 'a') + "\r\n\r\n", 431},
      {"no HTTP at all", "HELLO\r\n\r\n", 400},
      {"a failing handler", "GET /boom HTTP/1.1\r\n" + host + "\r\n", 500},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    RawConnection c(port());
    ASSERT_TRUE(c.send(row.bytes));
    const auto r = c.read_reply(row.head);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, row.status);
    EXPECT_EQ(r->header("x-content-type-options"), "nosniff");
  }
}

// Each socket of this process that has `port` at one end, and whether a
// child process would inherit it.
struct SeenSocket {
  std::string role;  // "listener", "accepted" or "client"
  bool inheritable = true;
};

std::vector<SeenSocket> sockets_on(std::uint16_t port) {
  std::vector<SeenSocket> out;
#ifdef _WIN32
  // Socket handles are kernel handles: multiples of 4, low in a small process.
  for (std::uintptr_t h = 4; h < 0x10000; h += 4) {
    const SOCKET s = static_cast<SOCKET>(h);
    int len = sizeof(sockaddr_in);
#else
  for (int s = 0; s < 4096; ++s) {
    socklen_t len = sizeof(sockaddr_in);
#endif
    sockaddr_in local{};
    if (getsockname(s, reinterpret_cast<sockaddr*>(&local), &len) != 0 || local.sin_family != AF_INET) continue;
    sockaddr_in peer{};
    len = sizeof peer;
    const bool connected = getpeername(s, reinterpret_cast<sockaddr*>(&peer), &len) == 0;
    SeenSocket seen;
    if (ntohs(local.sin_port) == port) seen.role = connected ? "accepted" : "listener";
    else if (connected && ntohs(peer.sin_port) == port) seen.role = "client";
    else continue;
#ifdef _WIN32
    DWORD flags = 0;
    seen.inheritable = !GetHandleInformation(reinterpret_cast<HANDLE>(s), &flags) || (flags & HANDLE_FLAG_INHERIT);
#else
    const int flags = ::fcntl(s, F_GETFD);
    seen.inheritable = flags == -1 || !(flags & FD_CLOEXEC);
#endif
    out.push_back(seen);
  }
  return out;
}

TEST_F(ServerTest, NoSocketOfTheServerOrClientIsInheritable) {
  boost::asio::io_context io;
  auto client = http::Client::build({});
  ASSERT_TRUE(client);
  // The client keeps its connection for the next request, and the server
  // keeps the accepted one open for it.
  auto reply = boost::asio::co_spawn(io, client->get("http://127.0.0.1:" + std::to_string(port()) + "/"),
                                     boost::asio::use_future);
  while (reply.wait_for(std::chrono::seconds(0)) != std::future_status::ready) io.run_one_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(std::holds_alternative<http::Response>(reply.get()));

  std::vector<std::string> roles;
  for (const SeenSocket& seen : sockets_on(port())) {
    EXPECT_FALSE(seen.inheritable) << seen.role;
    roles.push_back(seen.role);
  }
  std::sort(roles.begin(), roles.end());
  roles.erase(std::unique(roles.begin(), roles.end()), roles.end());
  EXPECT_EQ(roles, (std::vector<std::string>{"accepted", "client", "listener"}));
}

}  // namespace
}  // namespace kelvane
