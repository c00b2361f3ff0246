#pragma once
// A message parser that refuses an over-long header field with an error
// instead of an exception. Beast keeps each field's name and value within
// 16-bit offsets and throws when one is longer; that throw would come out of
// the middle of a read. The server answers the error as an oversized head,
// the client reports it as a reply it cannot read.

#include <boost/beast/core/error.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstddef>
#include <cstdint>
#include <limits>

namespace kelvane::http::detail {

template <bool isRequest, class Body = boost::beast::http::string_body>
class BoundedParser : public boost::beast::http::parser<isRequest, Body> {
  void on_field_impl(boost::beast::http::field name, boost::beast::string_view name_text,
                     boost::beast::string_view value, boost::beast::error_code& ec) override {
    constexpr std::size_t most = std::numeric_limits<std::uint16_t>::max() - 2;
    if (name_text.size() > most || value.size() > most) {
      ec = boost::beast::http::error::header_limit;
      return;
    }
    this->get().insert(name, name_text, value);
  }
};

}  // namespace kelvane::http::detail
