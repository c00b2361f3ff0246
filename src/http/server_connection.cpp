// The request cycle of one connection: read a head, route it, read the body
// when the route wants it, run the handler, write the answer, and go on with
// the next request while the client keeps the connection alive.
#include "http/server_connection.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/span_body.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <algorithm>
#include <array>
#include <chrono>
#include <exception>
#include <limits>
#include <string_view>
#include <utility>

#include "http/bounded_parser.hpp"
#include "http/error_text.hpp"
#include "http/server_body.hpp"
#include "http/server_framing.hpp"
#include "http/server_host.hpp"
#include "http/server_media_type.hpp"

namespace kelvane::http::detail {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using boost::system::error_code;

constexpr auto k_try = net::as_tuple(net::use_awaitable);
constexpr std::string_view k_h2_preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
// Generous for any browser or script; a larger head is refused with 431.
constexpr std::uint32_t k_header_limit = 400 * 1024;

constexpr std::string_view k_nosniff_name = "X-Content-Type-Options";
constexpr std::string_view k_nosniff_value = "nosniff";

constexpr std::string_view k_foreign_host =
    "Host not allowed: the dashboard only answers requests addressed to localhost or a loopback address";

using Parser = BoundedParser<true>;

ServerResponse empty_response(unsigned status) {
  ServerResponse res;
  res.status = status;
  return res;
}

ServerResponse plain_text(unsigned status, std::string body) {
  ServerResponse res;
  res.status = status;
  res.content_type = "text/plain; charset=utf-8";
  res.body = std::move(body);
  return res;
}

ServerResponse method_not_allowed(std::string allow) {
  ServerResponse res = empty_response(405);
  res.headers.emplace_back("Allow", std::move(allow));
  return res;
}

// A handler that throws answers 500 and the connection carries on.
Task<ServerResponse> guarded(Task<ServerResponse> task) {
  try {
    co_return co_await std::move(task);
  } catch (...) {
    co_return empty_response(500);
  }
}

// Reads until the first bytes either differ from the HTTP/2 connection
// preface or match all of it. True: the client speaks HTTP/2 (or the
// connection ended before it said anything else).
Task<bool> opens_with_h2_preface(beast::tcp_stream& stream, beast::flat_buffer& buffer) {
  for (;;) {
    const auto data = buffer.cdata();
    const std::string_view got(static_cast<const char*>(data.data()), data.size());
    const std::string_view expected = k_h2_preface.substr(0, std::min(got.size(), k_h2_preface.size()));
    if (got.substr(0, expected.size()) != expected) co_return false;
    if (got.size() >= k_h2_preface.size()) co_return true;
    auto [ec, n] = co_await stream.async_read_some(buffer.prepare(4096), k_try);
    if (ec) co_return true;
    buffer.commit(n);
  }
}

// Only requests for a loopback host are answered: a page elsewhere whose
// name resolves to 127.0.0.1 still names its own host. An HTTP/1.0 request
// without Host is served (an HTTP/1.1 one was refused before); a browser
// always sends one. Several Host fields, or an absolute target naming another
// host, count as foreign.
bool addressed_to_loopback(const bhttp::request<bhttp::string_body>& req, const RequestTarget& target) {
  if (target.has_authority && !is_loopback_authority(target.authority)) return false;
  const std::size_t hosts = req.count(bhttp::field::host);
  if (hosts == 0) return true;
  return hosts == 1 && is_loopback_authority(req[bhttp::field::host]);
}

bool wants_continue(const bhttp::request<bhttp::string_body>& req) {
  if (req.version() < 11) return false;
  auto it = req.find(bhttp::field::expect);
  return it != req.end() && beast::iequals(it->value(), "100-continue");
}

// The route's answer, and whether the connection must close after it because
// the request body was not (or could not be) read to its end, or because the
// head left unclear where it ends.
struct Answer {
  ServerResponse response;
  bool head = false;
  bool must_close = false;
};

Task<Answer> answer(beast::tcp_stream& stream, beast::flat_buffer& buffer, Parser& parser, const Router& router) {
  auto& req = parser.get();
  Answer out;
  // A HEAD request never gets a body, whatever answers it.
  out.head = req.method() == bhttp::verb::head;
  // A head that leaves unclear where its body ends is refused before
  // anything else, and the connection closed: what follows it cannot be
  // told apart from a request of its own.
  if (const auto refusal = refuse_head(req, parser.chunked())) {
    out.response = plain_text(refusal->status, std::string(refusal->reason));
    out.must_close = true;
    co_return out;
  }
  const RequestTarget target = split_request_target(req.target());
  if (!addressed_to_loopback(req, target)) {
    out.response = plain_text(403, std::string(k_foreign_host));
    co_return out;
  }
  const Route* route = router.find(target.path);
  if (!route) {
    out.response = empty_response(404);
    co_return out;
  }
  const auto verb = req.method();
  if (route->method == Route::Method::Get) {
    if (verb != bhttp::verb::get && verb != bhttp::verb::head) {
      out.response = method_not_allowed("GET,HEAD");
      co_return out;
    }
    // Started first, then awaited: g++ 12 mishandles class-type temporaries
    // built inside a co_await's call.
    Task<ServerResponse> job = route->on_get();
    out.response = co_await guarded(std::move(job));
    co_return out;
  }
  if (verb != bhttp::verb::post) {
    out.response = method_not_allowed("POST");
    co_return out;
  }

  // The content type is checked before any body byte is read.
  auto ct = req.find(bhttp::field::content_type);
  if (ct == req.end() || !is_json_media_type(ct->value())) {
    out.response = plain_text(415, "Expected request with `Content-Type: application/json`");
    co_return out;
  }

  // Then the body, up to the limit. A declared length above it is refused
  // without reading; a chunked body is counted as its bytes arrive.
  const auto declared = parser.content_length();
  if (declared && *declared > k_body_limit) {
    out.response = plain_text(413, "Failed to buffer the request body: length limit exceeded");
    out.must_close = true;
    co_return out;
  }
  if (!parser.is_done()) {
    if (wants_continue(req)) {
      bhttp::response<bhttp::empty_body> go_on{bhttp::status::continue_, req.version()};
      go_on.set(k_nosniff_name, k_nosniff_value);
      auto [wec, written] = co_await bhttp::async_write(stream, go_on, k_try);
      if (wec) {
        out.must_close = true;
        out.response = empty_response(400);
        co_return out;
      }
    }
    parser.body_limit(k_body_limit);
    const error_code ec = co_await read_request_body(stream, buffer, parser);
    if (ec == bhttp::error::body_limit) {
      out.response = plain_text(413, "Failed to buffer the request body: length limit exceeded");
      out.must_close = true;
      co_return out;
    }
    if (ec) {
      out.response = plain_text(400, "Failed to buffer the request body: " + request_cause_text(ec));
      out.must_close = true;
      co_return out;
    }
  }

  // Last, the route reads its record from the body and its handler runs.
  auto started = route->on_post(std::move(req.body()));
  if (auto* rejection = std::get_if<BodyRejection>(&started)) {
    out.response = body_rejection_response(*rejection);
    co_return out;
  }
  out.response = co_await guarded(std::move(std::get<Task<ServerResponse>>(started)));
  co_return out;
}

Task<error_code> write_response(beast::tcp_stream& stream, const ServerResponse& from, unsigned version,
                                bool keep_alive, bool head) {
  // The body is sent from where `from` holds it (or from the constant it
  // names), not copied into the message; `from` outlives the write.
  const std::string_view payload = from.payload();
  bhttp::response<bhttp::span_body<const char>> res{static_cast<bhttp::status>(from.status), version};
  if (!from.content_type.empty()) res.set(bhttp::field::content_type, from.content_type);
  for (const auto& [name, value] : from.headers) res.set(name, value);
  // No reply of ours is to be read as anything but its declared type.
  res.set(k_nosniff_name, k_nosniff_value);
  if (head) {
    // HEAD: the full body's length, and no body.
    res.content_length(payload.size());
  } else {
    res.body() = beast::span<const char>(payload.data(), payload.size());
    res.prepare_payload();
  }
  res.keep_alive(keep_alive);
  auto [ec, n] = co_await bhttp::async_write(stream, res, k_try);
  co_return ec;
}

// Reads over the body of a request whose route did not want it, so the next
// request can be read. False: the connection cannot go on.
Task<bool> discard_body(beast::tcp_stream& stream, beast::flat_buffer& buffer, Parser& parser) {
  if (parser.is_done()) co_return true;
  parser.body_limit(k_body_limit);
  const error_code ec = co_await read_request_body(stream, buffer, parser);
  co_return !ec;
}

// One request. True: the connection stays open for the next one.
Task<bool> serve_one(beast::tcp_stream& stream, beast::flat_buffer& buffer, const Router& router) {
  Parser parser;
  parser.header_limit(k_header_limit);
  // The body limit is applied once the route is known (see answer()).
  parser.body_limit(boost::none);
  auto [ec, n] = co_await bhttp::async_read_header(stream, buffer, parser, k_try);
  if (ec) {
    // A clean close between requests, a broken connection, or a head that
    // is no HTTP/1 request: the last gets its status before the close.
    const bool too_large = ec == bhttp::error::header_limit;
    const bool not_http = std::string_view(ec.category().name()) == "beast.http" &&
                          ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message;
    if (const auto refusal = refuse_framing_error(ec, parser.get())) {
      const ServerResponse refused = plain_text(refusal->status, std::string(refusal->reason));
      co_await write_response(stream, refused, 11, false, parser.get().method() == bhttp::verb::head);
    } else if (too_large || not_http) {
      const ServerResponse refusal = empty_response(too_large ? 431 : 400);
      co_await write_response(stream, refusal, 11, false, false);
    }
    co_return false;
  }

  const unsigned version = parser.get().version();
  const bool keep_alive = parser.get().keep_alive();
  Answer a = co_await answer(stream, buffer, parser, router);
  // A body left unread that is too large to read over ends the connection.
  const auto declared = parser.content_length();
  if (!parser.is_done() && declared && *declared > k_body_limit) a.must_close = true;
  const bool stay = keep_alive && !a.must_close;
  if (co_await write_response(stream, a.response, version, stay, a.head)) co_return false;
  if (!stay) co_return false;
  co_return co_await discard_body(stream, buffer, parser);
}

// Closing a socket that still has unread bytes from the client makes the
// system reset the connection, and the client may then lose the answer it
// was sent (a refused oversized body, say). So the sending side is shut
// first and what the client still sends is read over for a short while.
Task<void> linger_close(beast::tcp_stream& stream) {
  error_code ignored;
  stream.socket().shutdown(net::ip::tcp::socket::shutdown_send, ignored);
  stream.expires_after(std::chrono::seconds(1));
  std::array<char, 16 * 1024> sink;
  std::size_t total = 0;
  while (total < 8 * k_body_limit) {
    auto [ec, n] = co_await stream.async_read_some(net::buffer(sink), k_try);
    if (ec) break;
    total += n;
  }
}

}  // namespace

Task<void> serve_connection(boost::asio::ip::tcp::socket socket, std::shared_ptr<const Router> router) {
  try {
    // No expiry is ever set: neither reading a request nor waiting for a
    // handler has a time limit.
    beast::tcp_stream stream(std::move(socket));
    beast::flat_buffer buffer;
    if (co_await opens_with_h2_preface(stream, buffer)) co_return;
    while (co_await serve_one(stream, buffer, *router)) {
    }
    co_await linger_close(stream);
  } catch (...) {
    // Whatever went wrong ends this connection only.
  }
}

}  // namespace kelvane::http::detail
