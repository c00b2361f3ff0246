#pragma once
// A small HTTP/1.1 client over plain TCP. Each client pools its keep-alive
// connections; a single deadline covers a whole request, from connecting to
// the last body byte. It never uses a proxy, follows redirects, and sends
// only Accept "*/*" (no User-Agent), adding the JSON content type to POSTs.
// Beast stays inside this folder; callers see only these plain types.

#include <chrono>
#include <memory>
#include <string>
#include <variant>

#include "base/result.hpp"
#include "base/task.hpp"

namespace kelvane::http {

struct Response {
  unsigned status = 0;
  std::string body;  // raw bytes, read to the end
};

// Where a request failed: before a reply head arrived (Send), or while the
// body was read (Body). `text` is a display text that names the cause.
struct Error {
  enum class Stage { Send, Body } stage = Stage::Send;
  std::string text;
};

using Reply = std::variant<Response, Error>;

struct ClientConfig {
  std::chrono::milliseconds deadline{600'000};  // per whole request
};

// A handle; copies share one connection pool. Requests run on the calling
// coroutine's executor. Pooled connections belong to the io_context they were
// opened on: drop the last copy before that io_context is destroyed.
class Client {
 public:
  // Failure text: why the client could not be built.
  static Result<Client> build(ClientConfig config);

  Task<Reply> get(std::string url) const;
  Task<Reply> post_json(std::string url, std::string body) const;
  // A GET that completes as soon as the answer's head has arrived (redirects
  // are still followed): `body` stays empty and the connection is closed
  // unread. For probes that only look at the status.
  Task<Reply> get_status(std::string url) const;

  struct Impl;

 private:
  explicit Client(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

// The status as code and standard reason phrase, e.g. "404 Not Found";
// "<unknown status code>" stands in for a code that has no phrase.
std::string status_text(unsigned code);

}  // namespace kelvane::http
