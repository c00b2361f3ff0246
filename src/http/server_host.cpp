/*
 * Classifies a Host value or absolute-form authority as loopback or not, and splits a request
 * target into its path and optional authority. Each branch refuses on the first unexpected
 * character instead of normalising. split_request_target returns views into its argument, except
 * the literal "/", so the result must not outlive the target text.
 */
#include "http/server_host.hpp"

#include <boost/asio/ip/address_v6.hpp>
#include <boost/beast/core/string.hpp>
#include <string>

namespace kelvane::http::detail {
namespace {

namespace beast = boost::beast;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Empty, or ":" and a port number of one to five digits.
bool is_port_part(std::string_view rest) {
  if (rest.empty()) return true;
  if (rest.front() != ':') return false;
  rest.remove_prefix(1);
  // The five-digit limit keeps the unsigned sum far from overflow, but five digits can still
  // exceed a port, as "99999" does, hence the final comparison.
  if (rest.empty() || rest.size() > 5) return false;
  unsigned value = 0;
  for (char c : rest) {
    if (!is_digit(c)) return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value <= 65535;
}

// Four decimal parts of 0 to 255 without leading zeros (a leading zero
// reads as octal to some resolvers), the first one 127.
bool is_loopback_ipv4(std::string_view text) {
  unsigned parts[4] = {};
  for (int i = 0; i < 4; ++i) {
    if (i > 0) {
      if (text.empty() || text.front() != '.') return false;
      text.remove_prefix(1);
    }
    std::size_t n = 0;
    while (n < text.size() && is_digit(text[n])) ++n;
    // "010" is refused because it has several digits and starts with '0', while a lone "0" is
    // accepted; "1234" is refused by the three-digit limit.
    if (n == 0 || n > 3 || (n > 1 && text.front() == '0')) return false;
    for (std::size_t k = 0; k < n; ++k) parts[i] = parts[i] * 10 + static_cast<unsigned>(text[k] - '0');
    if (parts[i] > 255) return false;
    text.remove_prefix(n);
  }
  return text.empty() && parts[0] == 127;
}

bool is_loopback_ipv6(std::string_view text) {
  // Only hex digits and colons reach the address parser, so forms it might accept beyond plain hex
  // groups, such as a '%' scope suffix or a dotted IPv4 tail, are refused here.
  for (char c : text) {
    const bool hex = is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex && c != ':') return false;
  }
  boost::system::error_code ec;
  const auto address = boost::asio::ip::make_address_v6(std::string(text), ec);
  return !ec && address.is_loopback();
}

}  // namespace

bool is_loopback_authority(std::string_view authority) {
  if (!authority.empty() && authority.front() == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return false;
    // "[::1]:8080" gives "::1" inside the brackets and ":8080" after them; anything after ']'
    // other than an optional port fails.
    return is_loopback_ipv6(authority.substr(1, close - 1)) && is_port_part(authority.substr(close + 1));
  }
  const std::size_t colon = authority.find(':');
  const std::string_view host = authority.substr(0, colon);
  // "localhost:80" splits into "localhost" and ":80", and with no colon the rest is empty; a
  // second colon ends up in the rest and fails the digit test.
  const std::string_view rest = colon == std::string_view::npos ? std::string_view() : authority.substr(colon);
  if (!is_port_part(rest)) return false;
  return beast::iequals(host, "localhost") || beast::iequals(host, "localhost.") || is_loopback_ipv4(host);
}

RequestTarget split_request_target(std::string_view target) {
  RequestTarget out;
  constexpr std::string_view scheme = "http://";
  if (target.size() >= scheme.size() && beast::iequals(target.substr(0, scheme.size()), scheme)) {
    const std::string_view after = target.substr(scheme.size());
    const std::size_t end = after.find_first_of("/?");
    out.has_authority = true;
    out.authority = after.substr(0, end);
    target = end == std::string_view::npos ? std::string_view() : after.substr(end);
    // "http://host" and "http://host?q" name the root.
    if (target.empty() || target.front() == '?') target = "/";
  }
  const std::size_t q = target.find('?');
  out.path = q == std::string_view::npos ? target : target.substr(0, q);
  return out;
}

}  // namespace kelvane::http::detail
