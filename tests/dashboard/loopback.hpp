#pragma once
// Test helpers: a router served on 127.0.0.1 (a port the system picks) by a
// few threads of its own, and a raw HTTP/1 client that sends exactly the
// bytes a test writes and reads the replies back as they come.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "http/server.hpp"

namespace kelvane::testing {

// How long a test waits for the server under test: to take the bytes sent,
// for the next bytes of a reply, for a step the test is waiting to see. A
// measuring job's reply comes only after the jobs queued before it have run,
// so this is far beyond what a queue of them takes in the slowest test stage
// with every core busy; only a faulty server runs into it.
inline constexpr std::chrono::minutes k_reply_wait{10};

// Binds 127.0.0.1:`port` on `io`, running `io` until that is done.
Result<http::Listener> bind_now(boost::asio::io_context& io, std::uint16_t port);

class TestServer {
 public:
  // Port 0: one the system picks. Throws when the port cannot be bound.
  explicit TestServer(std::shared_ptr<const http::Router> router, int threads = 2, std::uint16_t port = 0);
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  std::uint16_t port() const { return port_; }

 private:
  boost::asio::io_context io_;
  std::vector<std::thread> threads_;
  std::uint16_t port_ = 0;
};

struct RawReply {
  unsigned status = 0;
  std::string version;                         // "HTTP/1.1"
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;

  bool has(const std::string& name) const { return headers.count(name) != 0; }
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

// Every wait gives up after k_reply_wait, so a faulty server fails the test
// instead of hanging it.
class RawConnection {
 public:
  explicit RawConnection(std::uint16_t port);

  // False when the server did not take all the bytes.
  bool send(std::string_view bytes);
  // The next reply; its body by Content-Length (none for the answer to a
  // HEAD request). Nothing when the connection ended first.
  std::optional<RawReply> read_reply(bool answer_to_head = false);
  // True when the server has closed the connection and sent nothing more.
  bool closed_by_peer();
  // Why the last send or read failed: the socket's error, or the give-up.
  std::string failure() const;

 private:
  std::size_t read_some(std::string& into, boost::system::error_code& ec);

  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket socket_;
  std::string pending_;  // bytes read beyond the last reply
  boost::system::error_code failed_;
  bool gave_up_ = false;
};

// One request on a new connection: method, path, optional headers and body
// (a Content-Length is added for a body), then the reply. Throws, naming the
// request and the cause, when it could not be sent or no whole reply came.
RawReply request(std::uint16_t port, const std::string& method, const std::string& path,
                 const std::vector<std::string>& headers = {}, const std::optional<std::string>& body = std::nullopt);

// A POST with content type application/json.
RawReply post_json(std::uint16_t port, const std::string& path, const std::string& body);

}  // namespace kelvane::testing
