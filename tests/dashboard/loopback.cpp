/*
 * Gives tests a real HTTP server on loopback and a raw client for it. TestServer binds first, on
 * its own io_context, and only then hands the listener to a detached serve coroutine run by its
 * worker threads. RawConnection owns a separate io_context and drives each async write or read
 * itself with run_for(k_reply_wait). A timed-out operation is cancelled and drained before
 * returning, because its handler holds references to locals. Bytes read past one reply stay in
 * pending_ for the next, and request/post_json put a one-shot connection around this.
 */
#include "loopback.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <stdexcept>

namespace kelvane::testing {

namespace net = boost::asio;
using boost::system::error_code;

namespace {

// Only ASCII letters are folded, which is enough for header names; RawReply looks them up in lower
// case.
std::string lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// Strips spaces and tabs at both ends; a value made only of them yields "".
std::string trim(std::string s) {
  const auto b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return "";
  const auto e = s.find_last_not_of(" \t");
  return s.substr(b, e - b + 1);
}

// co_spawn wants a result it can default-construct.
Task<std::optional<Result<http::Listener>>> bind_task(std::uint16_t port) {
  co_return co_await http::Listener::bind_loopback(port);
}

}  // namespace

// Runs io until the bind coroutine finishes, then restart() so the same context can run again for
// serving; get() rethrows anything the task threw.
Result<http::Listener> bind_now(boost::asio::io_context& io, std::uint16_t port) {
  auto bound = net::co_spawn(io, bind_task(port), net::use_future);
  io.run();
  io.restart();
  return std::move(*bound.get());
}

// A requested port of 0 is resolved here: port_ is read back from the bound listener, so tests
// learn the port the system chose.
TestServer::TestServer(std::shared_ptr<const http::Router> router, int threads, std::uint16_t port) {
  auto listener = bind_now(io_, port);
  if (!listener) throw std::runtime_error(listener.error());
  port_ = listener->local_port();
  net::co_spawn(io_, http::Listener::serve(std::move(*listener), std::move(router)), net::detached);
  // Each thread runs the same io_context, so up to `threads` requests are handled at once.
  for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
}

// stop() makes every run() return even with connections still open, so the joins cannot hang.
TestServer::~TestServer() {
  io_.stop();
  for (auto& t : threads_) t.join();
}

RawConnection::RawConnection(std::uint16_t port) : socket_(io_) {
  socket_.connect(net::ip::tcp::endpoint(net::ip::address_v4::loopback(), port));
}

// result starts as timed_out so an unfinished write never reads as success.
bool RawConnection::send(std::string_view bytes) {
  error_code result = net::error::timed_out;
  bool done = false;
  net::async_write(socket_, net::buffer(bytes.data(), bytes.size()), [&](error_code ec, std::size_t) {
    result = ec;
    done = true;
  });
  io_.restart();
  io_.run_for(k_reply_wait);
  gave_up_ = !done;
  // After cancel, run() lets the aborted handler fire before return; otherwise it could later
  // write to result and done after they are gone.
  if (!done) {
    socket_.cancel();
    io_.restart();
    io_.run();
    return false;
  }
  failed_ = result;
  return !result;
}

// Reads at most 16 KiB per call into a stack buffer; read_reply calls it repeatedly until it has
// enough.
std::size_t RawConnection::read_some(std::string& into, error_code& ec) {
  char buf[16 * 1024];
  std::size_t got = 0;
  bool done = false;
  ec = net::error::timed_out;
  socket_.async_read_some(net::buffer(buf), [&](error_code e, std::size_t n) {
    ec = e;
    got = n;
    done = true;
  });
  io_.restart();
  io_.run_for(k_reply_wait);
  gave_up_ = !done;
  if (!done) {
    socket_.cancel();
    io_.restart();
    io_.run();
    // The drained handler has set ec to operation_aborted; it is reset so callers see the give-up
    // as a timeout.
    ec = net::error::timed_out;
    return 0;
  }
  failed_ = ec;
  into.append(buf, got);
  return got;
}

std::string RawConnection::failure() const {
  if (gave_up_) {
    // With the 10-minute wait this reads "nothing came for 600 s".
    return "nothing came for " + std::to_string(std::chrono::duration_cast<std::chrono::seconds>(k_reply_wait).count()) +
           " s";
  }
  return failed_ ? failed_.message() : "no failure";
}

std::optional<RawReply> RawConnection::read_reply(bool answer_to_head) {
  error_code ec;
  std::size_t head_end;
  // Reads until the blank line ending the head; any error, end of stream included, gives nullopt.
  while ((head_end = pending_.find("\r\n\r\n")) == std::string::npos) {
    read_some(pending_, ec);
    if (ec) return std::nullopt;
  }
  RawReply r;
  const std::string head = pending_.substr(0, head_end);
  pending_.erase(0, head_end + 4);
  std::size_t line_end = head.find("\r\n");
  const std::string status_line = head.substr(0, line_end);
  r.version = status_line.substr(0, status_line.find(' '));
  // The status is the three characters after the first space: "HTTP/1.1 403 Forbidden" gives 403.
  r.status = static_cast<unsigned>(std::stoul(status_line.substr(status_line.find(' ') + 1, 3)));
  while (line_end != std::string::npos) {
    const std::size_t start = line_end + 2;
    line_end = head.find("\r\n", start);
    const std::string line = head.substr(start, line_end == std::string::npos ? std::string::npos : line_end - start);
    const std::size_t colon = line.find(':');
    // Lines without a colon are skipped; a repeated header name keeps its last value.
    if (colon == std::string::npos) continue;
    r.headers[lower(line.substr(0, colon))] = trim(line.substr(colon + 1));
  }
  // Neither a HEAD answer nor a 1xx reply has a body, so what follows stays in pending_ for the
  // next read_reply.
  if (answer_to_head || r.status / 100 == 1) return r;
  // Without Content-Length the body is empty; a non-numeric value makes stoul throw.
  const std::size_t length = r.has("content-length") ? std::stoul(r.header("content-length")) : 0;
  while (pending_.size() < length) {
    read_some(pending_, ec);
    if (ec) return std::nullopt;
  }
  r.body = pending_.substr(0, length);
  pending_.erase(0, length);
  return r;
}

// Any buffered bytes mean the server sent more; otherwise one read must end in eof or a reset with
// nothing read.
bool RawConnection::closed_by_peer() {
  if (!pending_.empty()) return false;
  error_code ec;
  std::string more;
  read_some(more, ec);
  return more.empty() && (ec == net::error::eof || ec == net::error::connection_reset);
}

RawReply request(std::uint16_t port, const std::string& method, const std::string& path,
                 const std::vector<std::string>& headers, const std::optional<std::string>& body) {
  std::string text = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  for (const std::string& h : headers) text += h + "\r\n";
  // Any body, including an empty one, gets a Content-Length, so "" sends Content-Length: 0.
  if (body) text += "Content-Length: " + std::to_string(body->size()) + "\r\n";
  text += "\r\n";
  if (body) text += *body;
  RawConnection c(port);
  const std::string what = method + " " + path + " to 127.0.0.1:" + std::to_string(port);
  if (!c.send(text)) throw std::runtime_error(what + " not sent: " + c.failure());
  // For HEAD the reply head alone is read, since Content-Length there does not promise a body.
  auto reply = c.read_reply(method == "HEAD");
  if (!reply) throw std::runtime_error("no reply to " + what + ": " + c.failure());
  return *reply;
}

RawReply post_json(std::uint16_t port, const std::string& path, const std::string& body) {
  return request(port, "POST", path, {"Content-Type: application/json"}, body);
}

}  // namespace kelvane::testing
