/*
 * Turns an error code into a fixed cause text by testing it against known codes in turn;
 * request_cause_text first rewords the cases that concern a request body, then falls back to
 * cause_text for the transport texts.
 */
#include "http/error_text.hpp"

#include <boost/asio/error.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/system/errc.hpp>
#include <string_view>

namespace kelvane::http::detail {

std::string cause_text(const boost::system::error_code& ec) {
  namespace aerr = boost::asio::error;
  namespace herr = boost::beast::http;
  if (ec == boost::beast::error::timeout) return "operation timed out";
  if (ec == aerr::connection_refused) return "connection refused";
  if (ec == aerr::connection_reset) return "connection reset by peer";
  if (ec == aerr::connection_aborted) return "connection aborted";
  if (ec == aerr::broken_pipe) return "broken pipe";
  if (ec == aerr::timed_out) return "connection timed out";
  if (ec == aerr::network_unreachable) return "network unreachable";
  if (ec == aerr::host_unreachable) return "host unreachable";
  if (ec == aerr::host_not_found || ec == aerr::host_not_found_try_again || ec == aerr::no_data) {
    return "failed to look up the host name";
  }
  if (ec == aerr::eof || ec == herr::error::end_of_stream) return "connection closed before a reply arrived";
  if (ec == herr::error::partial_message) return "connection closed before the message was complete";
  if (ec == herr::error::header_limit) return "reply head too large";
  if (ec == boost::system::errc::not_enough_memory) return "out of memory";
  // Checked after the named parser errors: header_limit is itself in the beast.http category, so
  // testing this first would print it as an invalid reply instead of "reply head too large".
  if (std::string_view(ec.category().name()) == "beast.http") return "invalid HTTP reply: " + ec.message();
  return ec.message();
}

std::string request_cause_text(const boost::system::error_code& ec) {
  namespace aerr = boost::asio::error;
  namespace herr = boost::beast::http;
  // Here an end of stream means the request body ran short, not a missing reply, so it is reworded
  // before cause_text sees it.
  if (ec == aerr::eof || ec == herr::error::end_of_stream || ec == herr::error::partial_message) {
    return "connection closed before the request body was complete";
  }
  if (ec == herr::error::header_limit) return "request trailer fields too large";
  if (std::string_view(ec.category().name()) == "beast.http") return "invalid HTTP request: " + ec.message();
  return cause_text(ec);
}

}  // namespace kelvane::http::detail
