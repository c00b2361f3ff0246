#pragma once
// Reading a request body so that no text whose length the client picks can
// make us hold more than a bound. The parser limits the body's own bytes, but
// it waits for a chunk's size line, and for the whole trailer section, before
// it looks at them: a client that never ends such a line would have us buffer
// everything it sends. So the parser is handed at most one bound's worth of
// unparsed bytes at a time. A line longer than the bound can then never be
// complete in what the parser sees, and the read ends with an error as soon
// as the bound is passed, whatever else the client still sends.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http/error.hpp>
#include <cstddef>

#include "base/task.hpp"
#include "http/bounded_parser.hpp"

namespace kelvane::http::detail {

// The longest chunk line: the size, its extensions and any blanks, without
// the line end. The last chunk's line ("0" and extensions) counts the same.
inline constexpr std::size_t k_chunk_line_limit = 4096;
// The most the last chunk's line, the trailer fields and the blank line that
// ends them may take together, line ends included; the same as a head.
inline constexpr std::size_t k_trailer_limit = 400 * 1024;

// The error of a chunk line longer than k_chunk_line_limit. Its message is
// "chunk line too long". A trailer section over its limit ends the read with
// beast's header_limit error, as a trailer field that is too long does.
boost::system::error_code chunk_line_too_long();

// Hands a parser whose head is done the buffered bytes of its body, a window
// at a time, and consumes from `buffer` what the parser used. One per body.
class BodyFeeder {
 public:
  // Success: the message is complete. need_more: read more into `buffer`
  // and call again. Anything else: the body cannot be read.
  boost::system::error_code feed(boost::beast::flat_buffer& buffer, BoundedParser<true>& parser);

 private:
  bool in_trailer_ = false;
};

// Reads the rest of the body of `parser` (its head is done) from `stream`,
// starting with what `buffer` already holds. Success: the message is done.
// Errors: beast's body_limit (the body limit set on the parser), beast's
// header_limit (trailer section), chunk_line_too_long(), any other parser
// error, partial_message when the client closes first, or the stream's error.
template <class Stream>
Task<boost::system::error_code> read_request_body(Stream& stream, boost::beast::flat_buffer& buffer,
                                                  BoundedParser<true>& parser) {
  namespace bhttp = boost::beast::http;
  parser.eager(true);
  BodyFeeder feeder;
  for (;;) {
    boost::system::error_code ec = feeder.feed(buffer, parser);
    if (ec != bhttp::error::need_more) co_return ec;
    // The feeder asks for more only while less than a window waits, so the
    // buffer stays within one window and one read.
    const std::size_t room = boost::beast::read_size(buffer, 64 * 1024);
    auto [read_ec, n] =
        co_await stream.async_read_some(buffer.prepare(room), boost::asio::as_tuple(boost::asio::use_awaitable));
    buffer.commit(n);
    if (read_ec == boost::asio::error::eof) {
      boost::system::error_code end;
      parser.put_eof(end);
      co_return end;
    }
    if (read_ec) co_return read_ec;
  }
}

}  // namespace kelvane::http::detail
