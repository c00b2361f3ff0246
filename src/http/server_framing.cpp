/*
 * Decides whether a request head's body framing can be trusted, and if not, which status and
 * plain-text reason to refuse it with. refuse_head examines a fully parsed head: it joins every
 * Transfer-Encoding field into one ordered coding list, tests the 400 cases before the 501 one,
 * then checks how the parser itself reads the body, then checks Host. refuse_framing_error maps
 * the two framing errors the parser raises partway through a head onto the same reason texts, so a
 * head gets the same refusal whichever side noticed the problem.
 */
#include "http/server_framing.hpp"

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/field.hpp>
#include <cstddef>
#include <vector>

namespace kelvane::http::detail {
namespace {

namespace beast = boost::beast;
namespace bhttp = beast::http;

constexpr std::string_view k_not_chunked_last = "Bad Transfer-Encoding: chunked must be the last coding, named once";
constexpr std::string_view k_with_length = "Bad framing: Transfer-Encoding and Content-Length together";
constexpr std::string_view k_not_implemented = "Transfer-Encoding not implemented: only chunked is supported";
constexpr std::string_view k_no_host = "Missing Host header";

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The codings of every Transfer-Encoding field, in order, as one list; empty
// elements (", ,") are passed over.
std::vector<std::string_view> transfer_codings(const bhttp::fields& fields) {
  std::vector<std::string_view> out;
  const auto [first, last] = fields.equal_range(bhttp::field::transfer_encoding);
  for (auto it = first; it != last; ++it) {
    std::string_view rest = it->value();
    for (;;) {
      const std::size_t comma = rest.find(',');
      // substr(0, npos) takes the whole remainder, so the element after the last comma goes
      // through the same step; "gzip, chunked" yields "gzip", then "chunked", then the loop
      // breaks.
      const std::string_view element = trim_blanks(rest.substr(0, comma));
      if (!element.empty()) out.push_back(element);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return out;
}

bool is_chunked(std::string_view coding) { return beast::iequals(coding, "chunked"); }

}  // namespace

std::optional<HeadRefusal> refuse_head(const bhttp::request_header<>& head, bool parsed_as_chunked) {
  if (head.count(bhttp::field::transfer_encoding) > 0) {
    if (head.count(bhttp::field::content_length) > 0) return HeadRefusal{400, k_with_length};
    const std::vector<std::string_view> codings = transfer_codings(head);
    std::size_t chunked = 0;
    for (std::string_view c : codings) chunked += is_chunked(c) ? 1 : 0;
    // A field that is present but blank gives an empty list and chunked == 0, so the || stops
    // before codings.back() is read. "chunked, chunked" counts 2 and gets 400, while "gzip,
    // chunked" passes on to the 501 check.
    if (chunked != 1 || !is_chunked(codings.back())) return HeadRefusal{400, k_not_chunked_last};
    if (codings.size() > 1) return HeadRefusal{501, k_not_implemented};
    // The parser reads the list its own way; a body it would not read as
    // chunked is never taken for one.
    if (!parsed_as_chunked) return HeadRefusal{400, k_not_chunked_last};
  }
  // Beast encodes the version as major * 10 + minor, so 11 is HTTP/1.1 and HTTP/1.0 reads 10.
  if (head.version() >= 11 && head.count(bhttp::field::host) == 0) return HeadRefusal{400, k_no_host};
  return std::nullopt;
}

std::optional<HeadRefusal> refuse_framing_error(const boost::system::error_code& ec, const bhttp::fields& fields) {
  const bool has_length = fields.count(bhttp::field::content_length) > 0;
  const bool has_coding = fields.count(bhttp::field::transfer_encoding) > 0;
  // A Transfer-Encoding field after Content-Length, or after one that ended
  // in chunked.
  if (ec == bhttp::error::bad_transfer_encoding) return HeadRefusal{400, has_length ? k_with_length : k_not_chunked_last};
  // Content-Length after a Transfer-Encoding field.
  if (ec == bhttp::error::bad_content_length && has_coding) return HeadRefusal{400, k_with_length};
  return std::nullopt;
}

}  // namespace kelvane::http::detail
