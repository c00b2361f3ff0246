// The request cycle: resolve, connect (or take a pooled connection), write,
// read the head, read the body, follow redirects. One absolute deadline,
// fixed when the request starts, guards every step of every hop.
//
// Connected sockets are non-blocking. The request is written and its reply
// read with direct calls, and the request waits on the runtime only when the
// socket has nothing to give (or no room to take). A request on a kept-alive
// connection thus usually costs one wait for the reply, one timer set and
// stopped, and no hop onto a strand or between worker threads.
#include "http/client.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/serializer.hpp>
#include <algorithm>
#include <array>
#include <exception>
#include <memory>
#include <new>
#include <optional>
#include <utility>

#include "http/body_reader.hpp"
#include "http/bounded_parser.hpp"
#include "http/connection.hpp"
#include "http/error_text.hpp"
#include "http/pool.hpp"
#include "http/reply_body.hpp"
#include "http/socket_handle.hpp"
#include "http/target.hpp"

namespace kelvane::http {

struct Client::Impl {
  ClientConfig config;
  detail::ConnectionPool pool;
};

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;
using detail::Connection;
using detail::ReplyParser;
using detail::Target;

constexpr auto k_try = net::as_tuple(net::use_awaitable);
constexpr int k_max_redirects = 10;

enum class Method { Get, Post };

struct Request {
  Method method = Method::Get;
  // POST only. Shared, never copied: every hop that sends it writes it from here.
  std::shared_ptr<const std::string> body;
  bool head_only = false;  // the answer's body is neither read nor kept
};

bool is_redirect(unsigned status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::string send_error_text(const Target& t, const std::string& cause) {
  return "error sending request for url (" + t.url + "): " + cause;
}

Error send_error(const Target& t, const error_code& ec) {
  return Error{Error::Stage::Send, send_error_text(t, detail::cause_text(ec))};
}

Error body_error(const Target& t, const error_code& ec) {
  return Error{Error::Stage::Body,
               "error reading response body for url (" + t.url + "): " + detail::cause_text(ec)};
}

// What one exchange on one connection gave.
struct HopReply {
  unsigned status = 0;
  std::string body;
  std::optional<std::string> location;
};
// What one hop sends: the head, built once for the hop's target, then the
// body as the request holds it. Each write hands the socket both at once, so
// the body is never copied on its way out and the head costs no extra write.
struct Outgoing {
  std::string head;
  std::shared_ptr<const std::string> body;  // null: no body
};

// A pooled connection that the server had already closed: nothing of a reply
// came back, so the request, handed back here, can go out again on a fresh
// connection.
struct Stale {
  Outgoing request;
};
using HopOutcome = std::variant<HopReply, Error, Stale>;

// The head's bytes exactly as the serializer lays them out.
std::string head_bytes(const Target& t, const Request& r) {
  bhttp::request<bhttp::empty_body> head{r.method == Method::Post ? bhttp::verb::post : bhttp::verb::get,
                                         t.request_target, 11};
  head.set(bhttp::field::host, t.host_header);
  head.set(bhttp::field::accept, "*/*");
  if (r.method == Method::Post) {
    head.set(bhttp::field::content_type, "application/json");
    head.content_length(r.body ? r.body->size() : 0);  // also for an empty body
  }
  std::string out;
  out.reserve(128);
  bhttp::request_serializer<bhttp::empty_body> sr{head};
  error_code ec;
  while (!ec && !sr.is_done()) {
    sr.next(ec, [&](error_code&, const auto& buffers) {
      std::size_t n = 0;
      for (auto b : beast::buffers_range_ref(buffers)) {
        out.append(static_cast<const char*>(b.data()), b.size());
        n += b.size();
      }
      sr.consume(n);
    });
  }
  return out;
}

Outgoing outgoing(const Target& t, const Request& r) {
  return Outgoing{head_bytes(t, r), r.method == Method::Post ? r.body : nullptr};
}

// An error a step ends with once the deadline has passed.
error_code or_timeout(const Connection& c, error_code ec) {
  return c.timed_out() ? error_code(beast::error::timeout) : ec;
}

// Starts one operation on the socket under the connection's lock, so that
// the deadline's handler cannot cancel the socket halfway through it. A
// connection already timed out gets no operation: it completes at once.
struct WaitReady {
  std::shared_ptr<Connection> c;
  tcp::socket::wait_type what;
  template <class Handler>
  void operator()(Handler&& handler) const {
    c->with_socket([&](tcp::socket& s) {
      if (c->timed_out()) {
        net::post(s.get_executor(), [h = std::forward<Handler>(handler)]() mutable {
          std::move(h)(error_code(net::error::operation_aborted));
        });
        return;
      }
      s.async_wait(what, std::forward<Handler>(handler));
    });
  }
};

struct Connect {
  std::shared_ptr<Connection> c;
  tcp::endpoint endpoint;
  template <class Handler>
  void operator()(Handler&& handler) const {
    c->with_socket([&](tcp::socket& s) {
      error_code ec;
      s.close(ec);
      if (!c->timed_out()) s.open(endpoint.protocol(), ec);
      if (c->timed_out() || ec) {
        if (!ec) ec = net::error::operation_aborted;
        net::post(s.get_executor(), [h = std::forward<Handler>(handler), ec]() mutable { std::move(h)(ec); });
        return;
      }
      s.async_connect(endpoint, std::forward<Handler>(handler));
    });
  }
};

struct ReadSome {
  std::shared_ptr<Connection> c;
  beast::flat_buffer::mutable_buffers_type space;
  template <class Handler>
  void operator()(Handler&& handler) const {
    c->with_socket([&](tcp::socket& s) {
      if (c->timed_out()) {
        net::post(s.get_executor(), [h = std::forward<Handler>(handler)]() mutable {
          std::move(h)(error_code(net::error::operation_aborted), std::size_t{0});
        });
        return;
      }
      s.async_read_some(space, std::forward<Handler>(handler));
    });
  }
};

Task<error_code> wait_ready(std::shared_ptr<Connection> c, tcp::socket::wait_type what) {
  WaitReady start{c, what};
  auto [ec] = co_await net::async_initiate<decltype(k_try), void(error_code)>(start, k_try);
  co_return or_timeout(*c, ec);
}

// Writes all of `bytes` (a head and a body), waiting for room when the
// socket has none. The caller keeps the bytes alive until this completes.
Task<error_code> write_all(std::shared_ptr<Connection> c, std::array<net::const_buffer, 2> bytes) {
  while (bytes[0].size() + bytes[1].size() > 0) {
    if (c->timed_out()) co_return error_code(beast::error::timeout);
    error_code ec;
    const std::size_t n = c->with_socket([&](tcp::socket& s) { return s.write_some(bytes, ec); });
    const std::size_t of_head = std::min(n, bytes[0].size());
    bytes[0] += of_head;
    bytes[1] += n - of_head;
    if (ec == net::error::would_block || ec == net::error::try_again) {
      if (auto wec = co_await wait_ready(c, tcp::socket::wait_write)) co_return wec;
    } else if (ec) {
      co_return ec;
    }
  }
  co_return error_code{};
}

// One read from the connection into its buffer, for the head and the body
// alike: what the socket holds now, or else a read through the runtime. The
// end of the stream comes back as eof.
struct ReadFromConnection {
  std::shared_ptr<Connection> c;
  Task<error_code> operator()(beast::flat_buffer& buffer) const {
    if (c->timed_out()) co_return error_code(beast::error::timeout);
    const std::size_t room = beast::read_size(buffer, detail::k_body_read_room);
    if (room == 0) co_return error_code(bhttp::error::buffer_overflow);
    auto space = buffer.prepare(room);
    error_code ec;
    const std::size_t n = c->with_socket([&](tcp::socket& s) { return s.read_some(space, ec); });
    buffer.commit(n);
    if (ec == net::error::would_block || ec == net::error::try_again) {
      // Nothing there yet: a read through the runtime, which on Windows is an
      // overlapped read and not a wait on a readiness thread.
      ReadSome start{c, buffer.prepare(room)};
      auto [rec, got] = co_await net::async_initiate<decltype(k_try), void(error_code, std::size_t)>(start, k_try);
      buffer.commit(got);
      ec = or_timeout(*c, rec);
    }
    co_return ec;
  }
};

// Feeds the parser from the connection's buffer and socket until it holds a
// whole head, without going on into the body. The end of the stream is the
// end of the stream when nothing had come, and a partial message otherwise.
Task<error_code> read_head(std::shared_ptr<Connection> c, ReplyParser* parser) {
  auto& buffer = c->buffer();
  parser->eager(false);
  const ReadFromConnection read_more{c};
  for (;;) {
    while (buffer.size() > 0 && !parser->is_header_done()) {
      error_code ec;
      const std::size_t used = parser->put(buffer.data(), ec);
      buffer.consume(used);
      if (ec == bhttp::error::need_more) break;
      if (ec) co_return ec;
    }
    if (parser->is_header_done()) co_return error_code{};
    error_code ec = co_await read_more(buffer);
    if (ec == net::error::eof) {
      if (!parser->got_some()) co_return error_code(bhttp::error::end_of_stream);
      ec = {};
      parser->put_eof(ec);
      co_return ec;
    }
    if (ec) co_return ec;
  }
}

// A name lookup cannot be cancelled once the system call runs, so the request
// stops waiting for it at the deadline and leaves the lookup to finish alone.
// The shared state outlives the request until the lookup's handler has run.
struct PendingLookup {
  explicit PendingLookup(const net::any_io_executor& ex) : resolver(ex), timer(ex) {}
  tcp::resolver resolver;
  net::steady_timer timer;
  bool done = false;
  error_code ec;
  tcp::resolver::results_type results;
};

struct LookupDone {
  std::shared_ptr<PendingLookup> state;
  void operator()(error_code ec, tcp::resolver::results_type results) const {
    state->done = true;
    state->ec = ec;
    state->results = std::move(results);
    state->timer.cancel();
  }
};

// Runs on a strand of its own, as does LookupDone, so `done` needs no lock.
Task<std::pair<error_code, tcp::resolver::results_type>> look_up(std::string host, std::uint16_t port,
                                                                Clock::time_point deadline) {
  auto ex = co_await net::this_coro::executor;
  auto state = std::make_shared<PendingLookup>(ex);
  state->timer.expires_at(deadline);
  state->resolver.async_resolve(host, std::to_string(port), tcp::resolver::numeric_service,
                                net::bind_executor(ex, LookupDone{state}));
  co_await state->timer.async_wait(k_try);
  if (!state->done) {
    state->resolver.cancel();
    co_return std::pair{error_code(beast::error::timeout), tcp::resolver::results_type{}};
  }
  co_return std::pair{state->ec, std::move(state->results)};
}

// Tries the endpoints in order; the error is the last one's.
Task<error_code> connect_any(std::shared_ptr<Connection> c, std::vector<tcp::endpoint> endpoints) {
  error_code last = net::error::not_found;
  for (const auto& endpoint : endpoints) {
    Connect start{c, endpoint};
    auto [ec] = co_await net::async_initiate<decltype(k_try), void(error_code)>(start, k_try);
    last = or_timeout(*c, ec);
    if (!last || last == beast::error::timeout) break;
  }
  co_return last;
}

// A new connection, taken by the request from the start: `deadline` guards
// its lookup and connect, and the exchange that follows on it.
Task<std::variant<std::shared_ptr<Connection>, Error>> open_connection(Target t, Clock::time_point deadline) {
  auto ex = co_await net::this_coro::executor;
  auto c = std::make_shared<Connection>(ex);
  c->begin(deadline);
  std::vector<tcp::endpoint> endpoints;
  if (t.host_is_address) {
    error_code ec;
    auto address = net::ip::make_address(t.host, ec);
    if (ec) {
      c->close();
      co_return send_error(t, ec);
    }
    endpoints.emplace_back(address, t.port);
  } else {
    auto lookup = co_await net::co_spawn(net::make_strand(ex), look_up(t.host, t.port, deadline), net::use_awaitable);
    if (lookup.first) {
      c->close();
      co_return send_error(t, lookup.first);
    }
    for (const auto& entry : lookup.second) endpoints.push_back(entry.endpoint());
  }
  if (auto ec = co_await connect_any(c, std::move(endpoints))) {
    c->close();
    co_return send_error(t, ec);
  }
  c->with_socket([](tcp::socket& s) {
    detail::keep_from_children(s);
    error_code ignored;
    s.set_option(tcp::no_delay(true), ignored);
    s.non_blocking(true, ignored);
  });
  co_return c;
}

// Closes the connection at the end of an exchange unless it went back to the pool.
struct CloseUnlessKept {
  std::shared_ptr<Connection> c;
  ~CloseUnlessKept() {
    if (c) c->close();
  }
};

// One request and its whole reply over one connection that the request has
// already taken (Connection::begin), so its deadline guards every step here.
// A connection that can carry another request afterwards goes back to the pool.
Task<HopOutcome> exchange(std::shared_ptr<Client::Impl> impl, Target t, Outgoing request, bool head_only,
                          std::shared_ptr<Connection> c, bool reused) {
  CloseUnlessKept guard{c};

  const std::array<net::const_buffer, 2> bytes{
      net::buffer(request.head), request.body ? net::buffer(*request.body) : net::const_buffer()};
  if (auto wec = co_await write_all(c, bytes)) {
    if (reused && wec != beast::error::timeout) co_return Stale{std::move(request)};
    co_return send_error(t, wec);
  }

  std::optional<ReplyParser> parser;
  bool got_reply_bytes = false;
  for (;;) {
    parser.emplace();
    parser->header_limit(detail::k_reply_head_limit);
    parser->body_limit(boost::none);
    auto hec = co_await read_head(c, &*parser);
    got_reply_bytes = got_reply_bytes || parser->got_some() || c->buffer().size() > 0;
    if (hec) {
      if (reused && !got_reply_bytes && hec != beast::error::timeout) co_return Stale{std::move(request)};
      co_return send_error(t, hec);
    }
    // Interim replies (100 Continue and the like) carry no body and are not
    // the answer; 101 would switch protocols and is the answer.
    const unsigned code = parser->get().result_int();
    if (code / 100 != 1 || code == 101) break;
  }

  auto& reply = parser->get();
  HopReply out;
  out.status = reply.result_int();
  if (auto it = reply.find(bhttp::field::location); it != reply.end()) out.location = std::string(it->value());
  // A redirect is still read whole: its connection serves the next hop.
  // Otherwise the unread rest makes the connection useless; it closes here.
  if (head_only && !(is_redirect(out.status) && out.location)) co_return out;

  if (!parser->is_done()) {
    // A chunk line or trailer section that never ends is cut off at its
    // bound; the trailer section's is the head's.
    const ReadFromConnection read_more{c};
    error_code bec;
    try {
      bec = co_await detail::read_body(read_more, c->buffer(), *parser, detail::k_reply_head_limit);
    } catch (const std::bad_alloc&) {
      // Room for the read window itself could not be had.
      bec = detail::out_of_memory();
    }
    if (bec) co_return body_error(t, bec);
  }
  // Leftover bytes would be read as the next reply: such a connection is not reused.
  if (parser->keep_alive() && c->buffer().size() == 0) {
    c->end();
    impl->pool.put(t.pool_key, std::move(guard.c));
  }
  out.body = std::move(reply.body());
  co_return out;
}

// One hop: a pooled connection when there is one, else a new one; a pooled
// connection found dead before any reply byte is replaced once by a new one,
// which carries the same request bytes.
Task<std::variant<HopReply, Error>> one_hop(std::shared_ptr<Client::Impl> impl, Target t, Outgoing request,
                                            bool head_only, Clock::time_point deadline) {
  auto ex = co_await net::this_coro::executor;
  if (auto pooled = impl->pool.take(t.pool_key, net::query(ex, net::execution::context))) {
    // The request takes the idle connection; a new one is taken as it opens.
    pooled->begin(deadline);
    auto outcome = co_await exchange(impl, t, std::move(request), head_only, std::move(pooled), true);
    if (auto* reply = std::get_if<HopReply>(&outcome)) co_return std::move(*reply);
    if (auto* error = std::get_if<Error>(&outcome)) co_return std::move(*error);
    request = std::move(std::get<Stale>(outcome).request);
  }
  auto opened = co_await open_connection(t, deadline);
  if (auto* error = std::get_if<Error>(&opened)) co_return std::move(*error);
  auto outcome = co_await exchange(impl, t, std::move(request), head_only,
                                   std::move(std::get<std::shared_ptr<Connection>>(opened)), false);
  if (auto* reply = std::get_if<HopReply>(&outcome)) co_return std::move(*reply);
  if (auto* error = std::get_if<Error>(&outcome)) co_return std::move(*error);
  // Stale is only reported for pooled connections.
  co_return send_error(t, net::error::connection_reset);
}

Clock::time_point deadline_from_now(std::chrono::milliseconds budget) {
  const auto now = Clock::now();
  if (budget > std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now)) {
    return Clock::time_point::max();
  }
  return now + budget;
}

Task<Reply> run_request(std::shared_ptr<Client::Impl> impl, std::string url, Request r) {
  const auto deadline = deadline_from_now(impl->config.deadline);
  auto parsed = detail::parse_target(url);
  if (!parsed) co_return Error{Error::Stage::Send, std::move(parsed).error()};
  Target t = std::move(*parsed);

  for (int redirects = 0;;) {
    Outgoing request = outgoing(t, r);
    auto hop = co_await one_hop(impl, t, std::move(request), r.head_only, deadline);
    if (auto* error = std::get_if<Error>(&hop)) co_return std::move(*error);
    auto& reply = std::get<HopReply>(hop);
    if (!is_redirect(reply.status) || !reply.location) co_return Response{reply.status, std::move(reply.body)};

    // A Location that is no URL reference leaves the redirect as the answer.
    auto next_url = detail::join_location(t, *reply.location);
    if (!next_url) co_return Response{reply.status, std::move(reply.body)};
    if (++redirects > k_max_redirects) co_return Error{Error::Stage::Send, send_error_text(t, "too many redirects")};
    auto next = detail::parse_target(*next_url);
    if (!next) co_return Error{Error::Stage::Send, std::move(next).error()};

    // 301/302/303 turn a POST into a GET without a body; 307/308 repeat the
    // request as it was.
    if (reply.status == 301 || reply.status == 302 || reply.status == 303) {
      r.method = Method::Get;
      r.body.reset();
    }
    t = std::move(*next);
  }
}

// A request runs as part of the calling coroutine: its steps follow one
// another, so nothing of one request runs on two threads at once even when
// the io_context has several; only the deadline's handler runs beside it, and
// it touches the socket under the connection's lock.
Task<Reply> perform(std::shared_ptr<Client::Impl> impl, std::string url, Request r) {
  try {
    co_return co_await run_request(std::move(impl), url, std::move(r));
  } catch (const std::exception& e) {
    co_return Error{Error::Stage::Send, "error sending request for url (" + url + "): " + e.what()};
  } catch (...) {
    co_return Error{Error::Stage::Send, "error sending request for url (" + url + "): unexpected failure"};
  }
}

}  // namespace

Result<Client> Client::build(ClientConfig config) {
  try {
    auto impl = std::make_shared<Impl>();
    impl->config = config;
    return Client(std::move(impl));
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

// Not coroutines themselves: the coroutine frame holds the shared state, not
// `this`, so a temporary handle may start a request and go away.
Task<Reply> Client::get(std::string url) const {
  return perform(impl_, std::move(url), Request{Method::Get, {}, false});
}

Task<Reply> Client::get_status(std::string url) const {
  return perform(impl_, std::move(url), Request{Method::Get, {}, true});
}

Task<Reply> Client::post_json(std::string url, std::string body) const {
  return perform(impl_, std::move(url),
                 Request{Method::Post, std::make_shared<const std::string>(std::move(body)), false});
}

}  // namespace kelvane::http
