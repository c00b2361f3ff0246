#pragma once
// Reading a request body within the bounds of body_reader.hpp, from the
// connection's stream.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <cstddef>

#include "base/task.hpp"
#include "http/body_reader.hpp"
#include "http/bounded_parser.hpp"

namespace kelvane::http::detail {

// The most the last chunk's line, the trailer fields and the blank line that
// ends them may take together, line ends included; the same as a head.
inline constexpr std::size_t k_trailer_limit = 400 * 1024;

// One read from `stream` into the buffer, for read_body.
template <class Stream>
struct ReadFromStream {
  Stream* stream;
  Task<boost::system::error_code> operator()(boost::beast::flat_buffer& buffer) const {
    const std::size_t room = boost::beast::read_size(buffer, k_body_read_room);
    auto [ec, n] =
        co_await stream->async_read_some(buffer.prepare(room), boost::asio::as_tuple(boost::asio::use_awaitable));
    buffer.commit(n);
    co_return ec;
  }
};

// Reads the rest of the body of `parser` (its head is done) from `stream`,
// starting with what `buffer` already holds; the errors of read_body, the
// trailer section bound being k_trailer_limit.
template <class Stream>
Task<boost::system::error_code> read_request_body(Stream& stream, boost::beast::flat_buffer& buffer,
                                                  BoundedParser<true>& parser) {
  return read_body(ReadFromStream<Stream>{&stream}, buffer, parser, k_trailer_limit);
}

}  // namespace kelvane::http::detail
