// The HTTP client against a scripted peer on a loopback port: real sockets,
// real parser, replies shaped to hit each branch of the request cycle.
#include "http/client.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fake_server.hpp"
#include "http/target.hpp"

namespace kelvane::http {
namespace {

namespace net = boost::asio;
using namespace std::chrono_literals;
using testing::Chunk;
using testing::FakeServer;
using testing::reply;
using testing::Script;
using testing::Step;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using Then = Step::Then;

void set_env(const char* name, const char* value) {
#ifdef _WIN32
  _putenv_s(name, value);
#else
  setenv(name, value, 1);
#endif
}

std::string ok_reply(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

Response as_response(const Reply& r) {
  if (auto* e = std::get_if<Error>(&r)) {
    ADD_FAILURE() << "expected a response, got an error: " << e->text;
    return {};
  }
  return std::get<Response>(r);
}

Error as_error(const Reply& r) {
  if (auto* resp = std::get_if<Response>(&r)) {
    ADD_FAILURE() << "expected an error, got status " << resp->status << " with body " << resp->body;
    return {};
  }
  return std::get<Error>(r);
}

Task<std::vector<Reply>> get_each(Client client, std::vector<std::string> urls) {
  std::vector<Reply> replies;
  for (auto& url : urls) replies.push_back(co_await client.get(url));
  co_return replies;
}

class HttpClientTest : public ::testing::Test {
 protected:
  // Proxy settings in the environment must change nothing: if the client
  // used them, every request would go to the discard port and fail.
  static void SetUpTestSuite() {
    for (const char* name : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) {
      set_env(name, "http://127.0.0.1:9");
    }
  }

  // The deadline of a client whose test is not about deadlines: no reply
  // here comes near it, on a loaded machine too, so only a fault reaches it.
  static constexpr std::chrono::milliseconds k_no_deadline = 10min;
  // The deadline of the tests that wait one out: the scripted peer's first
  // bytes come long before it however busy the machine, and it is short
  // enough to be waited out.
  static constexpr std::chrono::milliseconds k_deadline = 5s;

  static Client client(std::chrono::milliseconds deadline = k_no_deadline) {
    auto built = Client::build(ClientConfig{deadline});
    EXPECT_TRUE(built.ok());
    return *built;
  }

  // Runs one task to its end on this fixture's io_context, served by two
  // threads so that the client's completions really do land on both.
  template <class T>
  T run(Task<T> task) {
    auto result = net::co_spawn(ioc_, std::move(task), net::use_future);
    std::thread helper([this] { ioc_.run(); });
    ioc_.run();
    helper.join();
    ioc_.restart();
    return result.get();
  }

  Reply get(Client c, std::string url) { return run(c.get(std::move(url))); }

  // Runs what was spawned on the fixture's io_context to its end, as run() does.
  void run_spawned() {
    std::thread helper([this] { ioc_.run(); });
    ioc_.run();
    helper.join();
    ioc_.restart();
  }

  // Declared before any client in a test body, so pooled sockets die first.
  net::io_context ioc_;
};

TEST_F(HttpClientTest, ReadsEveryKindOfReplyFraming) {
  const std::string big(9 * 1024 * 1024 + 7, 'x');  // beyond the parser's usual 8 MiB cap
  struct Row {
    const char* name;
    Step step;
    unsigned status;
    std::string body;
  };
  const Row rows[] = {
      {"content length", reply(ok_reply("hello")), 200, "hello"},
      {"chunked",
       reply("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n"), 200,
       "hello world"},
      {"delimited by close", reply("HTTP/1.1 200 OK\r\n\r\nuntil the end", Then::Close), 200, "until the end"},
      {"http/1.0 delimited by close", reply("HTTP/1.0 200 OK\r\n\r\nold style", Then::Close), 200, "old style"},
      {"interim head skipped", reply("HTTP/1.1 100 Continue\r\n\r\n" + ok_reply("after")), 200, "after"},
      {"error status with body", reply("HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\n\r\nnot found"), 404,
       "not found"},
      {"no content", reply("HTTP/1.1 204 No Content\r\n\r\n"), 204, ""},
      {"body above 8 MiB", reply(ok_reply(big)), 200, big},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    FakeServer server({{row.step}});
    auto c = client();
    auto r = as_response(get(c, server.url("/api/tags")));
    EXPECT_EQ(r.status, row.status);
    EXPECT_EQ(r.body.size(), row.body.size());
    EXPECT_TRUE(r.body == row.body);
  }
}

TEST_F(HttpClientTest, SendsExactlyTheDefaultHeaders) {
  FakeServer server({{reply(ok_reply("{}"))}});
  auto c = client();
  as_response(get(c, server.url("/api/tags")));
  as_response(run(c.post_json(server.url("/api/show?x=1"), R"({"model":"m"})")));
  as_response(run(c.post_json(server.url(""), "")));

  const std::string host = "Host: 127.0.0.1:" + std::to_string(server.port()) + "\r\n";
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0], "GET /api/tags HTTP/1.1\r\n" + host + "Accept: */*\r\n\r\n");
  EXPECT_EQ(requests[1], "POST /api/show?x=1 HTTP/1.1\r\n" + host +
                             "Accept: */*\r\nContent-Type: application/json\r\nContent-Length: 13\r\n\r\n"
                             R"({"model":"m"})");
  EXPECT_EQ(requests[2], "POST / HTTP/1.1\r\n" + host +
                             "Accept: */*\r\nContent-Type: application/json\r\nContent-Length: 0\r\n\r\n");
}

// A body far larger than the socket takes at once goes out in many writes,
// each picking up where the last stopped, the head's end included.
TEST_F(HttpClientTest, SendsALargeBodyWhole) {
  std::string body(8 * 1024 * 1024 + 3, '\0');
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 23);
  FakeServer server({{reply(ok_reply("{}"))}});
  auto c = client();
  for (int round = 0; round < 2; ++round) {  // on a new connection, then on the kept-alive one
    SCOPED_TRACE(round);
    as_response(run(c.post_json(server.url("/api/chat"), body)));
  }
  const std::string head = "POST /api/chat HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) +
                           "\r\nAccept: */*\r\nContent-Type: application/json\r\nContent-Length: " +
                           std::to_string(body.size()) + "\r\n\r\n";
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& request : requests) EXPECT_TRUE(request == head + body);
  EXPECT_EQ(server.accepted(), 1);
}

TEST_F(HttpClientTest, ReusesAConnectionOnlyWhenTheReplyAllowsIt) {
  // The server keeps every connection open, so a connection the client should
  // have dropped but reused anyway shows up as a single accept.
  struct Row {
    const char* name;
    std::string reply;
    int accepts;
  };
  const Row rows[] = {
      {"http/1.1 keep-alive", ok_reply("same"), 1},
      {"connection close", "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 4\r\n\r\nsame", 2},
      {"http/1.0 without keep-alive", "HTTP/1.0 200 OK\r\nContent-Length: 4\r\n\r\nsame", 2},
      {"http/1.0 with keep-alive", "HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nContent-Length: 4\r\n\r\nsame", 1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    FakeServer server({{reply(row.reply)}});
    auto replies = run(get_each(client(), {server.url("/a"), server.url("/b")}));
    for (const auto& r : replies) EXPECT_EQ(as_response(r).body, "same");
    EXPECT_EQ(server.accepted(), row.accepts);
  }
}

TEST_F(HttpClientTest, RetriesOnceWhenAPooledConnectionWasClosedByTheServer) {
  FakeServer server({{reply(ok_reply("first"), Then::Close)}, {reply(ok_reply("second"))}});
  auto replies = run(get_each(client(), {server.url("/a"), server.url("/b")}));
  EXPECT_EQ(as_response(replies[0]).body, "first");
  EXPECT_EQ(as_response(replies[1]).body, "second");
  EXPECT_EQ(server.accepted(), 2);
}

// Bytes the server sent behind a whole reply belong to no request of ours: a
// connection holding them would hand them to the next request as its reply,
// so it is dropped and the next request goes out on a new one.
TEST_F(HttpClientTest, DropsAConnectionWithUnreadBytesBehindTheReply) {
  struct Row {
    const char* name;
    std::string behind;
  };
  const Row rows[] = {
      {"a second reply", ok_reply("stray")},
      {"stray bytes", "junk"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Both replies leave in one write, so they reach the client together.
    FakeServer server({{reply(ok_reply("first") + row.behind)}, {reply(ok_reply("second"))}});
    auto replies = run(get_each(client(), {server.url("/a"), server.url("/b")}));
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_EQ(as_response(replies[0]).body, "first");
    EXPECT_EQ(as_response(replies[1]).body, "second");
    EXPECT_EQ(server.accepted(), 2);
  }
}

// Bytes that come on a connection while it sits in the pool answer none of
// our requests either: the next request goes out on a new connection, and
// never on that one.
TEST_F(HttpClientTest, DropsAPooledConnectionThatSpokeWhileIdle) {
  // The stray reply leaves once the client has read the real one, and the
  // second request starts only once the stray has been written: on loopback
  // a finished write already sits in the client's socket.
  const Step answer_then_stray{{Chunk{{}, ok_reply("first")}, Chunk{{}, ok_reply("stray"), true}}, Then::Stay};
  FakeServer server({{answer_then_stray}, {reply(ok_reply("second"))}});
  auto c = client();
  EXPECT_EQ(as_response(run(c.post_json(server.url("/api/show"), "{}"))).body, "first");
  server.release();
  server.wait_answered(1);
  EXPECT_EQ(as_response(run(c.post_json(server.url("/api/chat"), "{}"))).body, "second");
  EXPECT_EQ(server.accepted(), 2);
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_THAT(requests[1], StartsWith("POST /api/chat HTTP/1.1\r\n"));
}

TEST_F(HttpClientTest, DoesNotRetryAFreshConnectionThatClosesWithoutReply) {
  struct Row {
    const char* name;
    std::vector<Script> scripts;
    int requests_sent;  // by the client
    int accepts;
  };
  const Step silent_close{{}, Then::Close};
  const Row rows[] = {
      {"fresh connection", {{silent_close}}, 1, 1},
      {"retry after a stale one", {{reply(ok_reply("first"), Then::Close)}, {silent_close}}, 2, 2},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    FakeServer server(row.scripts);
    std::vector<std::string> urls(row.requests_sent, server.url("/x"));
    auto replies = run(get_each(client(), urls));
    auto e = as_error(replies.back());
    EXPECT_EQ(e.stage, Error::Stage::Send);
    EXPECT_THAT(e.text, HasSubstr("connection closed before a reply arrived"));
    EXPECT_EQ(server.accepted(), row.accepts);
  }
}

// Once any byte of a reply has come back, the server may have acted on the
// request: a reply that breaks off on a reused connection is an error, and
// the request is not sent again.
Task<std::vector<Reply>> post_twice(Client client, std::string url) {
  std::vector<Reply> replies;
  replies.push_back(co_await client.post_json(url, "{}"));
  replies.push_back(co_await client.post_json(url, "{}"));
  co_return replies;
}

TEST_F(HttpClientTest, DoesNotResendWhenAReplyOnAReusedConnectionBreaksOff) {
  struct Row {
    const char* name;
    std::string broken;
    Error::Stage stage;
  };
  const Row rows[] = {
      {"in the head", "HTTP/1.1 200 OK\r\nContent-Le", Error::Stage::Send},
      {"in the body", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", Error::Stage::Body},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A resend would find a new connection answered in full.
    FakeServer server({{reply(ok_reply("first")), reply(row.broken, Then::Close)}, {reply(ok_reply("again"))}});
    auto replies = run(post_twice(client(), server.url("/api/chat")));
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_EQ(as_response(replies[0]).body, "first");
    auto e = as_error(replies[1]);
    EXPECT_EQ(e.stage, row.stage);
    EXPECT_THAT(e.text, HasSubstr("connection closed before the message was complete"));
    EXPECT_EQ(server.accepted(), 1);
    EXPECT_EQ(server.requests().size(), 2u);
  }
}

TEST_F(HttpClientTest, ConnectionRefusedIsASendError) {
  const std::string url = "http://127.0.0.1:" + std::to_string(testing::closed_port()) + "/api/tags";
  auto e = as_error(get(client(), url));
  EXPECT_EQ(e.stage, Error::Stage::Send);
  EXPECT_EQ(e.text, "error sending request for url (" + url + "): connection refused");
}

TEST_F(HttpClientTest, OneDeadlineCoversTheWholeRequest) {
  // The drip sends a byte every 50 ms and would end its body only long after
  // the deadline: no single read ever waits long, so only a deadline over the
  // whole request stops it. The heads go out at once.
  constexpr int k_drops = 4 * (k_deadline / 50ms);
  Step drip{{Chunk{{}, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(k_drops) + "\r\n\r\n"}}, Then::Hang};
  for (int i = 0; i < k_drops; ++i) drip.chunks.push_back(Chunk{50ms, "x"});
  struct Row {
    const char* name;
    Step step;
    Error::Stage stage;
  };
  const Row rows[] = {
      {"no head ever", Step{{}, Then::Hang}, Error::Stage::Send},
      {"body stalls", reply("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", Then::Hang), Error::Stage::Body},
      {"body drips", drip, Error::Stage::Body},
  };
  // All at once, each to a peer of its own, so the test waits out one deadline.
  std::vector<std::unique_ptr<FakeServer>> servers;
  std::vector<std::future<std::vector<Reply>>> replies;
  for (const auto& row : rows) {
    servers.push_back(std::make_unique<FakeServer>(std::vector<Script>{{row.step}}));
    replies.push_back(
        net::co_spawn(ioc_, get_each(client(k_deadline), {servers.back()->url("/api/tags")}), net::use_future));
  }
  run_spawned();
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(rows[i].name);
    auto e = as_error(replies[i].get().at(0));
    EXPECT_EQ(e.stage, rows[i].stage);
    EXPECT_THAT(e.text, HasSubstr("operation timed out"));
    EXPECT_THAT(e.text, HasSubstr(servers[i]->url("/api/tags")));
  }
}

// A kept-alive connection carries its requests one after the other; each
// request's deadline starts with it, and none is left over from the last.
Task<std::vector<Reply>> get_with_pause(Client client, std::string url, std::chrono::milliseconds pause) {
  std::vector<Reply> replies;
  replies.push_back(co_await client.get(url));
  net::steady_timer timer(co_await net::this_coro::executor, pause);
  co_await timer.async_wait(net::use_awaitable);
  replies.push_back(co_await client.get(url));
  replies.push_back(co_await client.get(url));
  co_return replies;
}

TEST_F(HttpClientTest, EachRequestOnAPooledConnectionHasItsOwnDeadline) {
  FakeServer server({{reply(ok_reply("one")), reply(ok_reply("two")), Step{{}, Then::Hang}}});
  auto replies = run(get_with_pause(client(k_deadline), server.url("/api/ps"), k_deadline + 1s));
  ASSERT_EQ(replies.size(), 3u);
  EXPECT_EQ(as_response(replies[0]).body, "one");
  EXPECT_EQ(as_response(replies[1]).body, "two");  // sent after the first request's deadline
  auto e = as_error(replies[2]);
  EXPECT_EQ(e.stage, Error::Stage::Send);
  EXPECT_THAT(e.text, HasSubstr("operation timed out"));
  EXPECT_EQ(server.accepted(), 1);
}

// However much the head announces, a body that breaks off is a body error:
// no length is reserved on the server's word, so a length beyond any
// memory fails only as the short body it is.
TEST_F(HttpClientTest, TruncatedBodyIsABodyError) {
  struct Row {
    const char* name;
    const char* length;
  };
  const Row rows[] = {
      {"ten of a hundred bytes", "100"},
      {"ten bytes of a terabyte", "1000000000000"},
      {"ten bytes of the largest length", "18446744073709551615"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    FakeServer server(
        {{reply(std::string("HTTP/1.1 200 OK\r\nContent-Length: ") + row.length + "\r\n\r\nonly ten..", Then::Close)}});
    const std::string url = server.url("/api/tags");
    auto e = as_error(get(client(), url));
    EXPECT_EQ(e.stage, Error::Stage::Body);
    EXPECT_EQ(e.text, "error reading response body for url (" + url +
                          "): connection closed before the message was complete");
  }
}

// A header field longer than the parser can store is a reply we cannot
// read, in the head as in a trailer, and never an exception.
TEST_F(HttpClientTest, OverlongHeaderFieldIsAnError) {
  const std::string big(70'000, 'a');
  struct Case {
    const char* name;
    std::string reply;
    Error::Stage stage;
    const char* text;
  } cases[] = {
      {"in the head", "HTTP/1.1 200 OK\r\nX-Big: " + big + "\r\nContent-Length: 2\r\n\r\n{}", Error::Stage::Send,
       "reply head too large"},
      {"in a trailer",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\nX-Big: " + big + "\r\n\r\n",
       Error::Stage::Body, "reply head too large"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer server({{reply(c.reply, Then::Close)}});
    auto e = as_error(get(client(), server.url("/api/tags")));
    EXPECT_EQ(e.stage, c.stage);
    EXPECT_THAT(e.text, HasSubstr(c.text));
  }
}

// A field's name and value each hold at most 65533 bytes: the parser stores
// them behind 16-bit offsets that also count the ": " and the line end. The
// bound sits there, in the head and in a trailer alike; one byte more is a
// reply we cannot read, and never an exception out of the parser.
TEST_F(HttpClientTest, HeaderFieldBoundSitsAt65533Bytes) {
  enum class Where { Head, Trailer };
  enum class Part { Name, Value };
  struct Row {
    Where where;
    Part part;
    std::size_t size;
    bool read;
  };
  const Row rows[] = {
      {Where::Head, Part::Name, 65533, true},     {Where::Head, Part::Name, 65534, false},
      {Where::Head, Part::Name, 65535, false},    {Where::Head, Part::Value, 65533, true},
      {Where::Head, Part::Value, 65534, false},   {Where::Head, Part::Value, 65535, false},
      {Where::Trailer, Part::Name, 65533, true},  {Where::Trailer, Part::Name, 65534, false},
      {Where::Trailer, Part::Name, 65535, false}, {Where::Trailer, Part::Value, 65533, true},
      {Where::Trailer, Part::Value, 65534, false}, {Where::Trailer, Part::Value, 65535, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.where == Where::Head ? "head" : "trailer") + " field " +
                 (row.part == Part::Name ? "name" : "value") + " of " + std::to_string(row.size) + " bytes");
    const std::string field = row.part == Part::Name ? std::string(row.size, 'n') + ": v"
                                                     : "X-Big: " + std::string(row.size, 'v');
    const std::string bytes =
        row.where == Where::Head
            ? "HTTP/1.1 200 OK\r\n" + field + "\r\nContent-Length: 2\r\n\r\n{}"
            : "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n" + field + "\r\n\r\n";
    FakeServer server({{reply(bytes, Then::Close)}});
    const std::string url = server.url("/api/tags");
    auto answer = get(client(), url);
    if (row.read) {
      auto r = as_response(answer);
      EXPECT_EQ(r.status, 200u);
      EXPECT_EQ(r.body, "{}");
      continue;
    }
    auto e = as_error(answer);
    if (row.where == Where::Head) {
      EXPECT_EQ(e.stage, Error::Stage::Send);
      EXPECT_EQ(e.text, "error sending request for url (" + url + "): reply head too large");
    } else {
      EXPECT_EQ(e.stage, Error::Stage::Body);
      EXPECT_EQ(e.text, "error reading response body for url (" + url + "): reply head too large");
    }
  }
}

// A chunk line or a trailer section that never ends is cut off at its bound
// as a body error, long before the deadline, however much more the server
// would send.
TEST_F(HttpClientTest, AnEndlessChunkLineOrTrailerSectionEndsTheBodyRead) {
  const std::string head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::size_t flood = 4 * 1024 * 1024;
  std::string trailers = "0\r\n";
  while (trailers.size() < flood) trailers += "X-T: tttttttttttttttt\r\n";
  struct Row {
    const char* name;
    std::string bytes;
    const char* cause;
  };
  const Row rows[] = {
      {"chunk line", head + "1;" + std::string(flood, 'a'), "chunk line too long"},
      {"trailer section", head + trailers, "reply head too large"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    FakeServer server({{reply(row.bytes, Then::Hang)}});
    const std::string url = server.url("/api/tags");
    auto e = as_error(get(client(), url));
    EXPECT_EQ(e.stage, Error::Stage::Body);
    EXPECT_EQ(e.text, "error reading response body for url (" + url + "): " + row.cause);
  }
}

TEST_F(HttpClientTest, FollowsRedirectsWithTheRightMethod) {
  struct Row {
    const char* name;
    int status;
    bool post;
    bool second_is_post;
  };
  const Row rows[] = {
      {"302 of a GET", 302, false, false}, {"301 of a POST", 301, true, false},
      {"302 of a POST", 302, true, false}, {"303 of a POST", 303, true, false},
      {"307 of a POST", 307, true, true},  {"308 of a POST", 308, true, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string moved = "HTTP/1.1 " + std::to_string(row.status) +
                              " Moved\r\nLocation: ../next?q=2\r\nContent-Length: 5\r\n\r\nmoved";
    FakeServer server({{reply(moved), reply(ok_reply("arrived"))}});
    auto c = client();
    auto r = as_response(row.post ? run(c.post_json(server.url("/api/first"), "{\"a\":1}"))
                                  : get(c, server.url("/api/first")));
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.body, "arrived");

    const std::string host = "Host: 127.0.0.1:" + std::to_string(server.port()) + "\r\n";
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1], row.second_is_post
                               ? "POST /next?q=2 HTTP/1.1\r\n" + host +
                                     "Accept: */*\r\nContent-Type: application/json\r\nContent-Length: 7\r\n\r\n"
                                     "{\"a\":1}"
                               : "GET /next?q=2 HTTP/1.1\r\n" + host + "Accept: */*\r\n\r\n");
    EXPECT_EQ(server.accepted(), 1) << "the redirect's own body is read, so its connection is reused";
  }
}

TEST_F(HttpClientTest, FollowsARedirectToAnotherServer) {
  FakeServer there({{reply(ok_reply("over here"))}});
  FakeServer here({{reply("HTTP/1.1 307 Temporary Redirect\r\nLocation: " + there.url("/there") +
                          "\r\nContent-Length: 0\r\n\r\n")}});
  auto r = as_response(get(client(), here.url("/here")));
  EXPECT_EQ(r.body, "over here");
  ASSERT_EQ(there.requests().size(), 1u);
  EXPECT_THAT(there.requests()[0], StartsWith("GET /there HTTP/1.1\r\n"));
}

TEST_F(HttpClientTest, RedirectWithoutLocationIsTheAnswer) {
  FakeServer server({{reply("HTTP/1.1 302 Found\r\nContent-Length: 4\r\n\r\nstay")}});
  auto r = as_response(get(client(), server.url("/x")));
  EXPECT_EQ(r.status, 302u);
  EXPECT_EQ(r.body, "stay");
}

TEST_F(HttpClientTest, RedirectLoopEndsAfterTenHops) {
  FakeServer server({{reply("HTTP/1.1 302 Found\r\nLocation: /loop\r\nContent-Length: 0\r\n\r\n")}});
  auto e = as_error(get(client(), server.url("/loop")));
  EXPECT_EQ(e.stage, Error::Stage::Send);
  EXPECT_THAT(e.text, HasSubstr("too many redirects"));
  EXPECT_EQ(server.requests().size(), 11u);  // the request and ten redirects followed
}

TEST_F(HttpClientTest, StatusProbeStopsAtTheHead) {
  // The body never completes: only a call that leaves it unread succeeds
  // within the deadline.
  struct Row {
    const char* name;
    Script script;
    unsigned status;
  };
  const Row rows[] = {
      {"body never ends", {reply("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nabc", Then::Hang)}, 200},
      {"after a redirect",
       {reply("HTTP/1.1 302 Found\r\nLocation: /b\r\nContent-Length: 3\r\n\r\nabc"),
        reply("HTTP/1.1 503 Service Unavailable\r\nContent-Length: 100\r\n\r\nabc", Then::Hang)},
       503},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    FakeServer server({row.script});
    auto c = client(k_deadline);
    auto r = as_response(run(c.get_status(server.url("/a"))));
    EXPECT_EQ(r.status, row.status);
    EXPECT_EQ(r.body, "");
  }
}

TEST_F(HttpClientTest, UnusableUrlsFailAtSend) {
  struct Row {
    const char* name;
    std::string url;
    std::string text;
  };
  const Row rows[] = {
      {"empty", "", "invalid URL \"\": relative URL without a base"},
      {"no scheme", "not a url/api/tags", "invalid URL \"not a url/api/tags\": relative URL without a base"},
      {"slashes only", "/api/tags", "invalid URL \"/api/tags\": relative URL without a base"},
      {"https", "https://127.0.0.1:1/api/tags",
       "cannot request \"https://127.0.0.1:1/api/tags\": https needs TLS, which this client does not support"},
      {"other scheme", "ftp://127.0.0.1/x",
       "invalid URL \"ftp://127.0.0.1/x\": unsupported scheme \"ftp\" (only http is supported)"},
      {"no host", "http:///api/tags", "invalid URL \"http:///api/tags\": empty host"},
      {"port too large", "http://127.0.0.1:99999/", "invalid URL \"http://127.0.0.1:99999/\": invalid port number"},
      {"port too large, no path", "http://127.0.0.1:65536",
       "invalid URL \"http://127.0.0.1:65536\": invalid port number"},
      {"port of letters", "http://127.0.0.1:abc", "invalid URL \"http://127.0.0.1:abc\": invalid port number"},
      {"port of letters before a path", "http://127.0.0.1:abc/api/tags",
       "invalid URL \"http://127.0.0.1:abc/api/tags\": invalid port number"},
      {"letter after the port", "http://127.0.0.1:11434x/api/tags",
       "invalid URL \"http://127.0.0.1:11434x/api/tags\": invalid port number"},
      {"letter inside the port", "http://127.0.0.1:8o", "invalid URL \"http://127.0.0.1:8o\": invalid port number"},
      {"signed port", "http://127.0.0.1:+80/", "invalid URL \"http://127.0.0.1:+80/\": invalid port number"},
      // Characters below '0' after the digits: taken for digits, they would
      // make ports 18008 and 797.
      {"dot after the port", "http://127.0.0.1:1801./",
       "invalid URL \"http://127.0.0.1:1801./\": invalid port number"},
      {"dash after the port", "http://127.0.0.1:80-", "invalid URL \"http://127.0.0.1:80-\": invalid port number"},
      {"six digits", "http://127.0.0.1:000080/", "invalid URL \"http://127.0.0.1:000080/\": invalid port number"},
      {"second colon", "http://127.0.0.1:80:80/", "invalid URL \"http://127.0.0.1:80:80/\": invalid port number"},
      {"ipv6 with a letter after the port", "http://[::1]:80x/",
       "invalid URL \"http://[::1]:80x/\": invalid port number"},
      {"name with a letter after the port", "http://localhost:80x?q=1",
       "invalid URL \"http://localhost:80x?q=1\": invalid port number"},
      {"blank inside", "http://exa mple/", "invalid URL \"http://exa mple/\": malformed URL"},
  };
  auto c = client();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    for (bool post : {false, true}) {
      auto e = as_error(post ? run(c.post_json(row.url, "{}")) : get(c, row.url));
      EXPECT_EQ(e.stage, Error::Stage::Send);
      EXPECT_EQ(e.text, row.text);
    }
  }
}

TEST_F(HttpClientTest, ResolvesHostNames) {
  FakeServer server({{reply(ok_reply("by name"))}});
  const std::string url = "http://LocalHost:" + std::to_string(server.port()) + "/n";
  EXPECT_EQ(as_response(get(client(), url)).body, "by name");
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_THAT(server.requests()[0], HasSubstr("\r\nHost: localhost:" + std::to_string(server.port()) + "\r\n"));
}

TEST_F(HttpClientTest, ConnectsToIpv6Literals) {
  std::unique_ptr<FakeServer> server;
  try {
    server = std::make_unique<FakeServer>(std::vector<Script>{{reply(ok_reply("v6"))}}, "::1");
  } catch (const std::exception& e) {
    GTEST_SKIP() << "no IPv6 loopback here: " << e.what();
  }
  EXPECT_EQ(as_response(get(client(), server->url("/six"))).body, "v6");
  ASSERT_EQ(server->requests().size(), 1u);
  EXPECT_THAT(server->requests()[0], HasSubstr("\r\nHost: [::1]:" + std::to_string(server->port()) + "\r\n"));
}

TEST_F(HttpClientTest, CopiesShareThePoolAcrossConcurrentRequests) {
  constexpr int k_tasks = 8;
  FakeServer server({{reply(ok_reply("shared"))}});
  auto c = client();
  for (int round = 0; round < 2; ++round) {
    std::vector<std::future<std::vector<Reply>>> results;
    for (int i = 0; i < k_tasks; ++i) {
      results.push_back(net::co_spawn(ioc_, get_each(c, {server.url("/a"), server.url("/b")}), net::use_future));
    }
    std::thread helper([this] { ioc_.run(); });
    ioc_.run();
    helper.join();
    ioc_.restart();
    for (auto& f : results) {
      for (const auto& r : f.get()) EXPECT_EQ(as_response(r).body, "shared");
    }
  }
  // Never more connections than requests in flight at once.
  EXPECT_LE(server.accepted(), k_tasks);
  EXPECT_EQ(server.requests().size(), 2u * 2 * k_tasks);
}

// The ports a URL may name: 1 to 5 digits of at most 65535, or none at all.
TEST(ParseTarget, TakesAPortOfOneToFiveDigits) {
  struct Row {
    const char* url;
    std::uint16_t port;
    const char* request_target;
  };
  const Row rows[] = {
      {"http://127.0.0.1/api/tags", 80, "/api/tags"},    {"http://127.0.0.1:/api/tags", 80, "/api/tags"},
      {"http://127.0.0.1:", 80, "/"},                     {"http://127.0.0.1:0/", 0, "/"},
      {"http://127.0.0.1:00080/x", 80, "/x"},             {"http://127.0.0.1:65535?q=1", 65535, "/?q=1"},
      {"http://[::1]:11434/api/ps", 11434, "/api/ps"},    {"http://user:pw@localhost:8080#f", 8080, "/"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.url);
    auto t = detail::parse_target(row.url);
    ASSERT_TRUE(t.ok()) << t.error();
    EXPECT_EQ(t->port, row.port);
    EXPECT_EQ(t->request_target, row.request_target);
  }
}

TEST(StatusText, NamesTheStandardReasonPhrase) {
  struct Row {
    unsigned code;
    const char* text;
  };
  const Row rows[] = {
      {200, "200 OK"},
      {404, "404 Not Found"},
      {418, "418 I'm a teapot"},
      {422, "422 Unprocessable Entity"},
      {500, "500 Internal Server Error"},
      {511, "511 Network Authentication Required"},
      {299, "299 <unknown status code>"},
      {425, "425 <unknown status code>"},
      {103, "103 <unknown status code>"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.code);
    EXPECT_EQ(status_text(row.code), row.text);
  }
}

}  // namespace
}  // namespace kelvane::http
