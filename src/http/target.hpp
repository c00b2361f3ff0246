#pragma once
// Where one request goes: the URL text checked once and broken into what the
// connection and the request head need, so the request cycle never looks at
// URL syntax itself.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace kelvane::http::detail {

struct Target {
  std::string url;             // the URL text as requested (outer blanks removed); names the request in error texts
  std::string host;            // host name, or an IP address without brackets
  bool host_is_address = false;  // true: connect directly, no name lookup
  std::uint16_t port = 80;
  std::string host_header;     // "host" or "host:port" (brackets kept for IPv6)
  std::string request_target;  // path ("/" when empty) plus "?query"
  std::string pool_key;        // "host:port": the connections it may share
};

// Failure: the whole display text, naming the URL and why it cannot be
// requested (not a URL, https, another scheme, no host, bad port).
Result<Target> parse_target(std::string_view text);

// The absolute URL text a redirect's Location value points to, resolved
// against the request it answered; nothing when the Location is no URL
// reference at all (the caller then keeps the redirect reply as the answer).
// Whether the result can be requested is parse_target's job.
std::optional<std::string> join_location(const Target& from, std::string_view location);

}  // namespace kelvane::http::detail
