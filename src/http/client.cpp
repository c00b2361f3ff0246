// The request cycle: resolve, connect (or take a pooled connection), write,
// read the head, read the body, follow redirects. One absolute deadline,
// fixed when the request starts, guards every step of every hop.
#include "http/client.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <exception>
#include <memory>
#include <optional>
#include <utility>

#include "http/error_text.hpp"
#include "http/pool.hpp"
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
using detail::Target;

constexpr auto k_try = net::as_tuple(net::use_awaitable);
constexpr int k_max_redirects = 10;
// Large enough for any real reply head; bodies have no limit at all.
constexpr std::uint32_t k_header_limit = 1 << 20;

enum class Method { Get, Post };

struct Request {
  Method method = Method::Get;
  std::string body;        // POST only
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
// A pooled connection that the server had already closed: nothing of a reply
// came back, so the request can go out again on a fresh connection.
struct Stale {};
using HopOutcome = std::variant<HopReply, Error, Stale>;

bhttp::request<bhttp::string_body> make_head(const Target& t, const Request& r) {
  bhttp::request<bhttp::string_body> req{r.method == Method::Post ? bhttp::verb::post : bhttp::verb::get,
                                         t.request_target, 11};
  req.set(bhttp::field::host, t.host_header);
  req.set(bhttp::field::accept, "*/*");
  if (r.method == Method::Post) {
    req.set(bhttp::field::content_type, "application/json");
    req.body() = r.body;
    req.prepare_payload();  // Content-Length, also for an empty body
  }
  return req;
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

// Runs on the request's strand, as does LookupDone, so `done` needs no lock.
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

Task<std::variant<tcp::socket, Error>> open_connection(Target t, Clock::time_point deadline) {
  auto ex = co_await net::this_coro::executor;
  beast::tcp_stream stream(ex);
  stream.expires_at(deadline);
  if (t.host_is_address) {
    error_code ec;
    auto address = net::ip::make_address(t.host, ec);
    if (ec) co_return send_error(t, ec);
    auto [cec] = co_await stream.async_connect(tcp::endpoint(address, t.port), k_try);
    if (cec) co_return send_error(t, cec);
  } else {
    auto [lec, endpoints] = co_await look_up(t.host, t.port, deadline);
    if (lec) co_return send_error(t, lec);
    auto [cec, endpoint] = co_await stream.async_connect(endpoints, k_try);
    if (cec) co_return send_error(t, cec);
  }
  detail::keep_from_children(stream.socket());
  error_code ignored;
  stream.socket().set_option(tcp::no_delay(true), ignored);
  co_return stream.release_socket();
}

// One request and its whole reply over one connection. A connection that can
// carry another request afterwards goes back to the pool.
Task<HopOutcome> exchange(std::shared_ptr<Client::Impl> impl, Target t, Request r, tcp::socket socket,
                          bool reused, Clock::time_point deadline) {
  beast::tcp_stream stream(std::move(socket));
  stream.expires_at(deadline);

  auto head = make_head(t, r);
  auto [wec, written] = co_await bhttp::async_write(stream, head, k_try);
  if (wec) {
    if (reused && wec != beast::error::timeout) co_return Stale{};
    co_return send_error(t, wec);
  }

  beast::flat_buffer buffer;
  // Beast reads no more than the buffer's free room at a time (at least 512
  // bytes): without room to start with, a large body arrives in thousands of
  // small reads, which is slow where each read is costly (Windows sockets).
  buffer.reserve(64 * 1024);
  std::optional<bhttp::response_parser<bhttp::string_body>> parser;
  bool got_reply_bytes = false;
  for (;;) {
    parser.emplace();
    parser->header_limit(k_header_limit);
    parser->body_limit(boost::none);
    auto [hec, n] = co_await bhttp::async_read_header(stream, buffer, *parser, k_try);
    got_reply_bytes = got_reply_bytes || parser->got_some() || buffer.size() > 0;
    if (hec) {
      if (reused && !got_reply_bytes && hec != beast::error::timeout) co_return Stale{};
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
  if (r.head_only && !(is_redirect(out.status) && out.location)) co_return out;

  if (!parser->is_done()) {
    auto [bec, n] = co_await bhttp::async_read(stream, buffer, *parser, k_try);
    if (bec) co_return body_error(t, bec);
  }
  // Leftover bytes would be read as the next reply: such a connection is not reused.
  if (parser->keep_alive() && buffer.size() == 0) {
    stream.expires_never();
    impl->pool.put(t.pool_key, stream.release_socket());
  }
  out.body = std::move(reply.body());
  co_return out;
}

// One hop: a pooled connection when there is one, else a new one; a pooled
// connection found dead before any reply byte is replaced once by a new one.
Task<std::variant<HopReply, Error>> one_hop(std::shared_ptr<Client::Impl> impl, Target t, Request r,
                                            Clock::time_point deadline) {
  auto ex = co_await net::this_coro::executor;
  auto pooled = impl->pool.take(t.pool_key, net::query(ex, net::execution::context));
  if (pooled) {
    auto outcome = co_await exchange(impl, t, r, std::move(*pooled), true, deadline);
    if (auto* reply = std::get_if<HopReply>(&outcome)) co_return std::move(*reply);
    if (auto* error = std::get_if<Error>(&outcome)) co_return std::move(*error);
  }
  auto opened = co_await open_connection(t, deadline);
  if (auto* error = std::get_if<Error>(&opened)) co_return std::move(*error);
  auto outcome = co_await exchange(impl, t, r, std::move(std::get<tcp::socket>(opened)), false, deadline);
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
    auto hop = co_await one_hop(impl, t, r, deadline);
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
      r.body.clear();
    }
    t = std::move(*next);
  }
}

// Each request runs on a strand of the caller's executor: the stream's timer
// and the name lookup complete on it too, so nothing of one request runs on
// two threads at once even when the io_context has several.
Task<Reply> perform(std::shared_ptr<Client::Impl> impl, std::string url, Request r) {
  try {
    auto ex = co_await net::this_coro::executor;
    co_return co_await net::co_spawn(net::make_strand(ex), run_request(std::move(impl), url, std::move(r)),
                                     net::use_awaitable);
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
  return perform(impl_, std::move(url), Request{Method::Post, std::move(body), false});
}

}  // namespace kelvane::http
