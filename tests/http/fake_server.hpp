#pragma once
// A scripted HTTP peer on a loopback port for the client tests: it reads each
// request, records its raw bytes and answers with canned bytes, so the real
// socket code of the client runs against replies of any shape (slow,
// truncated, interim, closing).

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace kelvane::http::testing {

struct Chunk {
  std::chrono::milliseconds delay{0};  // pause before these bytes go out
  std::string bytes;
  bool held = false;  // goes out only once the test has called release()
};

// The answer to one request.
struct Step {
  enum class Then { Stay, Close, Hang };
  std::vector<Chunk> chunks;
  Then then = Then::Stay;  // after the chunks: keep reading requests, close, or go silent
};

inline Step reply(std::string bytes, Step::Then then = Step::Then::Stay) {
  return Step{{Chunk{{}, std::move(bytes)}}, then};
}

using Script = std::vector<Step>;

class FakeServer {
 public:
  // scripts[i] serves the i-th accepted connection, the last script any later
  // one; inside a script, step j answers the j-th request, the last step any
  // later request.
  explicit FakeServer(std::vector<Script> scripts, std::string address = "127.0.0.1");
  ~FakeServer();
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port>" followed by `path`.
  std::string url(const std::string& path) const;
  std::vector<std::string> requests() const;  // raw bytes, in arrival order
  int accepted() const;
  // Blocks until `steps` answers, over all connections, have been written
  // whole (and their connection closed where the step says so).
  void wait_answered(int steps) const;
  // Lets the held chunks go out, those waiting now and any later one.
  void release();

 struct Shared;  // what the server's coroutines and the test both see

 private:
  std::shared_ptr<Shared> shared_;
  boost::asio::io_context ioc_;
  std::uint16_t port_ = 0;
  std::string host_;
  std::thread thread_;
};

// A loopback port that nothing listens on (bound once, then released).
std::uint16_t closed_port();

}  // namespace kelvane::http::testing
