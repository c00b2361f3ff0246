#pragma once
// The body type the client reads replies into: a string that grows with the
// bytes that have arrived. A reply's Content-Length is only the server's
// word: reserving it up front would let one reply head claim any amount of
// memory (and fail the request with an allocation error for a length the
// system cannot grant) before a single body byte has come. So at most
// k_reply_reserve_ahead is reserved on the strength of the head, and the
// string grows as bytes come in. An allocation that fails while the body
// is read ends the read with out_of_memory() instead of an exception.

#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/optional/optional.hpp>
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <new>
#include <stdexcept>
#include <string>

#include "http/bounded_parser.hpp"

namespace kelvane::http::detail {

// The most reserved ahead of the bytes that have arrived: one read window.
inline constexpr std::size_t k_reply_reserve_ahead = 64 * 1024;

// The error a body read ends with when memory for its bytes ran out; its
// display text is "out of memory" (error_text.cpp).
inline boost::system::error_code out_of_memory() {
  return boost::system::errc::make_error_code(boost::system::errc::not_enough_memory);
}

struct ReplyBody {
  using value_type = std::string;

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(boost::beast::http::header<isRequest, Fields>&, value_type& body) : body_(body) {}

    void init(const boost::optional<std::uint64_t>& length, boost::system::error_code& ec) {
      ec = {};
      if (!length) return;
      const std::uint64_t ahead = std::min<std::uint64_t>(*length, k_reply_reserve_ahead);
      try {
        body_.reserve(static_cast<std::size_t>(ahead));
      } catch (const std::bad_alloc&) {
        ec = out_of_memory();
      }
    }

    // The string's own growth keeps appends amortised: its capacity follows
    // the size it has reached, never the announced length.
    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, boost::system::error_code& ec) {
      ec = {};
      const std::size_t before = body_.size();
      try {
        for (auto b : boost::beast::buffers_range_ref(buffers)) {
          body_.append(static_cast<const char*>(b.data()), b.size());
        }
      } catch (const std::bad_alloc&) {
        ec = out_of_memory();
      } catch (const std::length_error&) {
        ec = out_of_memory();
      }
      if (ec) {
        body_.resize(before);
        return 0;
      }
      return body_.size() - before;
    }

    void finish(boost::system::error_code& ec) { ec = {}; }

   private:
    value_type& body_;
  };
};

// The parser the client reads reply heads and bodies with.
using ReplyParser = BoundedParser<false, ReplyBody>;

}  // namespace kelvane::http::detail
