#pragma once
// Reading a message body so that no text whose length the peer picks can
// make us hold more than a bound. The parser limits the body's own bytes, but
// it waits for a chunk's size line, and for the whole trailer section, before
// it looks at them: a peer that never ends such a line would have us buffer
// everything it sends. So the parser is handed at most one bound's worth of
// unparsed bytes at a time. A line longer than the bound can then never be
// complete in what the parser sees, and the read ends with an error as soon
// as the bound is passed, whatever else the peer still sends.
//
// The server reads request bodies this way and the client reply bodies; only
// the trailer section's bound (each side's head bound) and where the bytes
// come from differ.

#include <boost/asio/error.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <cstddef>

#include "base/task.hpp"
#include "http/bounded_parser.hpp"

namespace kelvane::http::detail {

// The longest chunk line: the size, its extensions and any blanks, without
// the line end. The last chunk's line ("0" and extensions) counts the same.
inline constexpr std::size_t k_chunk_line_limit = 4096;

// The most one read takes in.
inline constexpr std::size_t k_body_read_room = 64 * 1024;

// The error of a chunk line longer than k_chunk_line_limit. Its message is
// "chunk line too long". A trailer section over its limit ends the read with
// beast's header_limit error, as a trailer field that is too long does.
boost::system::error_code chunk_line_too_long();

// Hands a parser whose head is done the buffered bytes of its body, a window
// at a time, and consumes from `buffer` what the parser used. One per body.
class BodyFeeder {
 public:
  // `trailer_limit`: the most the last chunk's line, the trailer fields and
  // the blank line that ends them may take together, line ends included.
  explicit BodyFeeder(std::size_t trailer_limit) : trailer_limit_(trailer_limit) {}

  // Success: the message is complete. need_more: read more into `buffer`
  // and call again. Anything else: the body cannot be read.
  template <bool isRequest>
  boost::system::error_code feed(boost::beast::flat_buffer& buffer,
                                 boost::beast::http::basic_parser<isRequest>& parser);

 private:
  std::size_t trailer_limit_;
  bool in_trailer_ = false;
};

// Reads the rest of the body of `parser` (its head is done), starting with
// what `buffer` already holds. `read_more(buffer)` is awaited whenever the
// parser needs more: it reads once into `buffer` (at most k_body_read_room
// bytes, committed) and yields the read's error, the end of the stream as
// asio's eof. Success: the message is done. Errors: beast's body_limit (the
// body limit set on the parser), beast's header_limit (trailer section over
// `trailer_limit`), chunk_line_too_long(), any other parser error,
// partial_message when the peer closes first, or the read's error.
template <bool isRequest, class Body, class ReadMore>
Task<boost::system::error_code> read_body(ReadMore read_more, boost::beast::flat_buffer& buffer,
                                          BoundedParser<isRequest, Body>& parser, std::size_t trailer_limit) {
  namespace bhttp = boost::beast::http;
  parser.eager(true);
  BodyFeeder feeder(trailer_limit);
  for (;;) {
    boost::system::error_code ec = feeder.feed(buffer, parser);
    if (ec != bhttp::error::need_more) co_return ec;
    // The feeder asks for more only while less than a window waits, so the
    // buffer stays within one window and one read.
    const boost::system::error_code read_ec = co_await read_more(buffer);
    if (read_ec == boost::asio::error::eof) {
      boost::system::error_code end;
      parser.put_eof(end);
      co_return end;
    }
    if (read_ec) co_return read_ec;
  }
}

}  // namespace kelvane::http::detail
