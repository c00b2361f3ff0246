#pragma once
// Whether a request's head says soundly where its body ends and the next
// request begins. When it does not, bytes the client meant as a body could be
// read as a request of their own, so such a head is refused and its
// connection closed.
//
// Transfer codings: we implement chunked alone. The codings of all the
// Transfer-Encoding fields, read in order as one list, must end in chunked,
// named once; a list that does not (gzip, "chunked, gzip", "chunked,
// chunked", an empty list) is a bad request (400) even when it also names a
// coding we lack. Only a list that does end in one chunked but names another
// coding before it ("gzip, chunked") is not implemented (501). The parser
// itself refuses some of these heads while it reads them (a second
// Transfer-Encoding field after one ending in chunked, Content-Length before
// Transfer-Encoding); putting 400 first gives the same answer whatever the
// order of the fields.

#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/system/error_code.hpp>
#include <optional>
#include <string_view>

namespace kelvane::http::detail {

struct HeadRefusal {
  unsigned status = 400;
  std::string_view reason;  // the plain-text body
};

// Checks a parsed head. `parsed_as_chunked`: whether the parser will read its
// body as chunked. An HTTP/1.1 request without Host is refused too; HTTP/1.0
// has no Host and is served without one.
std::optional<HeadRefusal> refuse_head(const boost::beast::http::request_header<>& head, bool parsed_as_chunked);

// The same refusal for a head that the parser gave up on because of its
// framing fields; `fields` are the ones it had read before. Nothing for
// other parser errors.
std::optional<HeadRefusal> refuse_framing_error(const boost::system::error_code& ec,
                                                const boost::beast::http::fields& fields);

}  // namespace kelvane::http::detail
