#pragma once
// A small HTTP/1 server for the loopback dashboard: a route table of exact
// paths with one method each, GET routes that also answer HEAD, and POST
// routes whose JSON body is read into the route's record before its handler
// runs. Everything a client may get back without a handler running (404, 405,
// the body rejections, heads that are refused) is answered here, the same way
// for every route, and every reply carries X-Content-Type-Options: nosniff.
// Beast and Asio stay inside this folder; callers see only these plain types.
//
// There are no timeouts: a profiling handler can run for minutes and the
// connection simply stays open until it answers. Nothing is logged.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/result.hpp"
#include "base/task.hpp"

namespace kelvane::http {

struct ServerResponse {
  unsigned status = 200;
  std::string content_type;  // no Content-Type header when empty
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // any further headers, e.g. Allow
  // Bytes that outlive every request (a constant page): when set, they are
  // sent in place of `body`, straight from where they lie.
  std::optional<std::string_view> constant_body;

  std::string_view payload() const { return constant_body ? *constant_body : std::string_view(body); }
};

// Why a JSON body did not become the route's record. Malformed: the text is
// not well-formed JSON (400). Mismatch: it is, but does not fit the record
// (422). `text` is the reader's printed error, shown to the client verbatim.
struct BodyRejection {
  enum class Kind { Malformed, Mismatch } kind = Kind::Malformed;
  std::string text;
};

// The largest request body a POST route reads, in bytes.
inline constexpr std::size_t k_body_limit = 2'097'152;

using GetHandler = std::function<Task<ServerResponse>()>;
// Reads the body into the route's record and, when that works, starts the
// handler with it (the task runs once the framework awaits it). Must not
// throw; the handler it starts may.
using JsonBodyHandler = std::function<std::variant<Task<ServerResponse>, BodyRejection>(std::string body)>;

struct Route {
  enum class Method { Get, Post } method = Method::Get;
  std::string path;  // matched exactly, letter case and trailing "/" included; the query plays no part
  GetHandler on_get;
  JsonBodyHandler on_post;
};

Route get_route(std::string path, GetHandler handler);
Route post_json_route(std::string path, JsonBodyHandler handler);

class Router {
 public:
  explicit Router(std::vector<Route> routes) : routes_(std::move(routes)) {}
  // The route for a path, or nullptr.
  const Route* find(std::string_view path) const;

 private:
  std::vector<Route> routes_;
};

// The body of the plain-text rejection for a body that could not be read.
ServerResponse body_rejection_response(const BodyRejection& rejection);

// A listening socket on 127.0.0.1. Move-only; copies of nothing.
class Listener {
 public:
  // Binds 127.0.0.1:`port` on the calling coroutine's executor and listens
  // with a backlog of 128, without the address-reuse option. Failure:
  // "bind 127.0.0.1:{port}: {system message}".
  static Task<Result<Listener>> bind_loopback(std::uint16_t port);

  // The port the system actually gave (differs from the request for port 0).
  std::uint16_t local_port() const;

  // Accepts connections forever and gives each its own task, so connections
  // run side by side while one connection's requests are taken in turn.
  // Never returns. Consumes the listener.
  static Task<void> serve(Listener listener, std::shared_ptr<const Router> router);

  struct Impl;
  Listener(Listener&&) noexcept;
  Listener& operator=(Listener&&) noexcept;
  ~Listener();

 private:
  explicit Listener(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kelvane::http
