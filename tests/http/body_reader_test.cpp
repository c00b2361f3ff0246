// The body reader fed from an in-memory stream, on both sides: the server's
// request bodies and the client's reply bodies. A chunk line is read up to
// its bound and refused one byte above it, however the bytes arrive; the
// trailer section likewise, up to the side's head bound; and a peer that
// never ends such a line is cut off after a bound's worth of reading, not
// after all it sends.

#include <gtest/gtest.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/_experimental/test/stream.hpp>
#include <boost/beast/http/error.hpp>

#include <cstddef>
#include <future>
#include <string>
#include <type_traits>

#include "http/body_reader.hpp"
#include "http/connection.hpp"
#include "http/reply_body.hpp"
#include "http/server.hpp"
#include "http/server_body.hpp"

namespace kelvane::http::detail {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
using boost::system::error_code;

struct Outcome {
  error_code ec;
  std::string body;
  std::size_t bytes_read = 0;      // taken from the stream
  std::size_t buffer_capacity = 0;  // the most the read buffer ever held room for
};

// Who reads: the server a request body, the client a reply body, each with
// its own bound on the trailer section.
struct Side {
  const char* name;
  bool request;
  std::size_t trailer_limit;
};
const Side k_sides[] = {{"request", true, k_trailer_limit}, {"reply", false, k_reply_head_limit}};

// Reads a chunked body that follows a parsed head, as the side reads it.
// `read_size`: the most the stream hands over per read (0: as much as asked
// for). The peer then closes, so a reader that waited for more would end
// with partial_message.
template <bool isRequest>
Outcome read_chunked_as(const std::string& body, std::size_t read_size) {
  net::io_context io;
  beast::test::stream stream(io);
  if (read_size != 0) stream.read_size(read_size);
  stream.append(body);
  stream.close_remote();

  // Each side's own parser: the client's keeps its body in a buffer that
  // grows with the bytes.
  std::conditional_t<isRequest, BoundedParser<true>, ReplyParser> parser;
  parser.eager(false);
  const std::string head = isRequest ? "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n"
                                     : "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  error_code ec;
  parser.put(net::buffer(head), ec);
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_TRUE(parser.is_header_done());

  beast::flat_buffer buffer;
  std::future<error_code> done;
  if constexpr (isRequest) {
    parser.body_limit(k_body_limit);
    done = net::co_spawn(io, read_request_body(stream, buffer, parser), net::use_future);
  } else {
    parser.body_limit(boost::none);
    const ReadFromStream<beast::test::stream> from{&stream};
    done = net::co_spawn(io, read_body(from, buffer, parser, k_reply_head_limit), net::use_future);
  }
  io.run();
  Outcome out;
  out.ec = done.get();
  if (!out.ec) out.body = parser.get().body();
  out.bytes_read = stream.nread_bytes();
  out.buffer_capacity = buffer.capacity();
  return out;
}

Outcome read_chunked(const Side& side, const std::string& body, std::size_t read_size = 0) {
  return side.request ? read_chunked_as<true>(body, read_size) : read_chunked_as<false>(body, read_size);
}

// A chunk line of exactly `length` bytes for a chunk of 5 bytes (or, with
// `size` "0", for the last chunk): the size, then what fills it up.
enum class Fill { Extension, LeadingZeros, BlanksBeforeExtension };
std::string chunk_line(std::size_t length, Fill fill, const std::string& size = "5") {
  switch (fill) {
    case Fill::Extension: return size + ";" + std::string(length - size.size() - 1, 'a');
    case Fill::LeadingZeros: return std::string(length - size.size(), '0') + size;
    case Fill::BlanksBeforeExtension: return size + std::string(length - size.size() - 2, ' ') + ";a";
  }
  return {};
}

TEST(BodyReader, AChunkLineIsReadUpToItsBoundAndRefusedAboveIt) {
  struct Row {
    const char* name;
    Fill fill;
    const char* where;  // "first", "later" or "last"
  };
  const Row rows[] = {
      {"extension, first chunk", Fill::Extension, "first"},
      {"leading zeros, first chunk", Fill::LeadingZeros, "first"},
      {"blanks, first chunk", Fill::BlanksBeforeExtension, "first"},
      {"extension, a later chunk", Fill::Extension, "later"},
      {"leading zeros, a later chunk", Fill::LeadingZeros, "later"},
      {"extension, the last chunk", Fill::Extension, "last"},
      {"leading zeros, the last chunk", Fill::LeadingZeros, "last"},
  };
  for (const Side& side : k_sides) {
  for (const Row& row : rows) {
    for (const std::size_t length : {k_chunk_line_limit, k_chunk_line_limit + 1}) {
      for (const std::size_t read_size : {std::size_t{0}, std::size_t{1}}) {
        SCOPED_TRACE(std::string(side.name) + ", " + row.name + ", " + std::to_string(length) + " bytes" +
                     (read_size ? ", a byte at a time" : ", all at once"));
        const std::string where = row.where;
        std::string body;
        std::string expected;
        if (where == "first") {
          body = chunk_line(length, row.fill) + "\r\nhello\r\n0\r\n\r\n";
          expected = "hello";
        } else if (where == "later") {
          body = "2\r\nhi\r\n" + chunk_line(length, row.fill) + "\r\nhello\r\n0\r\n\r\n";
          expected = "hihello";
        } else {
          body = "5\r\nhello\r\n" + chunk_line(length, row.fill, "0") + "\r\n\r\n";
          expected = "hello";
        }
        const Outcome got = read_chunked(side, body, read_size);
        if (length <= k_chunk_line_limit) {
          EXPECT_FALSE(got.ec) << got.ec.message();
          EXPECT_EQ(got.body, expected);
        } else {
          EXPECT_EQ(got.ec, chunk_line_too_long()) << got.ec.message();
          EXPECT_EQ(got.ec.message(), "chunk line too long");
        }
      }
    }
  }
  }
}

TEST(BodyReader, ATrailerSectionIsReadUpToItsBoundAndRefusedAboveIt) {
  // From the last chunk's line through the blank line after the trailers;
  // no field near the longest a field may be.
  const auto trailers_of = [](std::size_t total) {
    std::string section = "0\r\n";
    // Fields of "X: ", a value and a line end, then the blank line.
    std::size_t remaining = total - section.size() - 2;
    while (remaining > 0) {
      const std::size_t value = remaining > 2000 ? 1000 : remaining - 5;
      section += "X: " + std::string(value, 'v') + "\r\n";
      remaining -= value + 5;
    }
    return section + "\r\n";
  };
  for (const Side& side : k_sides) {
  for (const std::size_t total : {side.trailer_limit, side.trailer_limit + 1}) {
    SCOPED_TRACE(std::string(side.name) + ", " + std::to_string(total) + " bytes");
    const std::string section = trailers_of(total);
    ASSERT_EQ(section.size(), total);
    const Outcome got = read_chunked(side, "5\r\nhello\r\n" + section);
    if (total <= side.trailer_limit) {
      EXPECT_FALSE(got.ec) << got.ec.message();
      EXPECT_EQ(got.body, "hello");
    } else {
      EXPECT_EQ(got.ec, beast::http::error::header_limit) << got.ec.message();
    }
  }
  }
}

TEST(BodyReader, APeerThatNeverEndsALineIsCutOffAtTheBound) {
  const std::size_t flood = 2 * 1024 * 1024;
  struct Row {
    const char* name;
    std::string body;
    error_code ec;
    bool in_trailer;  // bound by the side's trailer bound, not the chunk line's
  };
  const Row rows[] = {
      {"an endless extension", "5;" + std::string(flood, 'a'), chunk_line_too_long(), false},
      {"endless blanks after the size", "5" + std::string(flood, ' '), chunk_line_too_long(), false},
      {"an endless size of zeros", std::string(flood, '0'), chunk_line_too_long(), false},
      {"a later chunk's endless line", "5\r\nhello\r\n5;" + std::string(flood, 'a'), chunk_line_too_long(), false},
      {"an endless trailer field", "0\r\nX: " + std::string(flood, 'v'), beast::http::error::header_limit, true},
      {"endless short trailer fields", [&] {
         std::string s = "0\r\n";
         while (s.size() < flood) s += "X: v\r\n";
         return s;
       }(),
       beast::http::error::header_limit, true},
  };
  for (const Side& side : k_sides) {
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(side.name) + ", " + row.name);
      const Outcome got = read_chunked(side, row.body);
      EXPECT_EQ(got.ec, row.ec) << got.ec.message();
      // At most the bound and the read that passed it were taken in, and the
      // buffer never grew much beyond them.
      const std::size_t bound = row.in_trailer ? side.trailer_limit : k_chunk_line_limit;
      EXPECT_LE(got.bytes_read, bound + 16 + k_body_read_room);
      EXPECT_LE(got.buffer_capacity, 2 * (bound + 16 + k_body_read_room));
    }
  }
}

// The client's reply body holds what arrived, not what the head announced:
// an 8 GiB length followed by 1 MiB and the end of the stream leaves a
// buffer near 1 MiB.
TEST(BodyReader, AReplyBodyGrowsWithTheBytesThatArrive) {
  const std::size_t sent = 1024 * 1024;
  net::io_context io;
  beast::test::stream stream(io);
  stream.append(std::string(sent, 'x'));
  stream.close_remote();

  ReplyParser parser;
  parser.eager(false);
  parser.body_limit(boost::none);
  error_code ec;
  parser.put(net::buffer(std::string("HTTP/1.1 200 OK\r\nContent-Length: 8589934592\r\n\r\n")), ec);
  ASSERT_FALSE(ec) << ec.message();
  ASSERT_TRUE(parser.is_header_done());

  beast::flat_buffer buffer;
  const ReadFromStream<beast::test::stream> from{&stream};
  auto done = net::co_spawn(io, read_body(from, buffer, parser, k_reply_head_limit), net::use_future);
  io.run();
  EXPECT_EQ(done.get(), beast::http::error::partial_message);
  EXPECT_EQ(parser.get().body().size(), sent);
  EXPECT_LE(parser.get().body().capacity(), 2 * (sent + k_reply_reserve_ahead));
}

}  // namespace
}  // namespace kelvane::http::detail
