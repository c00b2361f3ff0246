#pragma once
// Which host a request is addressed to, as far as the dashboard cares: a
// loopback name or address, or anything else. A page on another origin whose
// name has been pointed at 127.0.0.1 still sends its own name in Host, so
// answering only loopback hosts keeps such a page from reading or driving
// the dashboard.

#include <string_view>

namespace kelvane::http::detail {

// True for a Host value (or the authority of an absolute request target)
// that plainly names one loopback host with an optional port: an IPv4
// address in 127.0.0.0/8 written as four decimal parts, the IPv6 loopback in
// brackets, or "localhost" in any letter case with an optional trailing dot.
// Anything else, user information and stray blanks included, is foreign.
bool is_loopback_authority(std::string_view authority);

// Where a request target points. Origin form ("/path?query") and absolute
// form ("http://host:port/path?query") both yield their path; the absolute
// form also yields its authority, which must pass the same test as Host.
// Any other form ("*", another scheme) is left as it is, so it matches no
// route.
struct RequestTarget {
  std::string_view path;
  bool has_authority = false;
  std::string_view authority;
};
RequestTarget split_request_target(std::string_view target);

}  // namespace kelvane::http::detail
