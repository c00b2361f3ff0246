#include "http/target.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <boost/url/url_view.hpp>
#include <optional>

namespace kelvane::http::detail {
namespace {

namespace urls = boost::urls;

// Blanks and control characters around a URL are not part of it: a pasted
// address often carries a stray space or line break.
std::string_view trim_outer(std::string_view text) {
  auto outer = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
  while (!text.empty() && outer(text.front())) text.remove_prefix(1);
  while (!text.empty() && outer(text.back())) text.remove_suffix(1);
  return text;
}

// "scheme:" at the start (RFC 3986 letters); tells "relative" from "malformed".
bool starts_with_scheme(std::string_view text) {
  auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (text.empty() || !alpha(text.front())) return false;
  for (char c : text.substr(1)) {
    if (c == ':') return true;
    if (!alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return false;
  }
  return false;
}

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

Failure invalid(std::string_view text, std::string_view why) {
  std::string msg = "invalid URL \"";
  msg += text;
  msg += "\": ";
  msg += why;
  return fail(std::move(msg));
}

// The port as written: everything between the host's ":" and the end of the
// authority. The URL parser ends the port at its last digit and takes what
// follows for the path ("http://h:80x/" would be port 80 and path "x/"), so
// the text is taken from the URL as written instead.
std::string_view port_text(std::string_view text, const urls::url_view& url) {
  const std::string_view authority = url.encoded_authority();
  const std::size_t from = static_cast<std::size_t>(authority.data() - text.data()) + authority.size() -
                           url.port().size();
  const std::size_t to = text.find_first_of("/?#", from);
  return text.substr(from, to == std::string_view::npos ? std::string_view::npos : to - from);
}

// Nothing unless the text is 1 to 5 digits of at most 65535.
std::optional<std::uint16_t> port_number(std::string_view port) {
  if (port.empty() || port.size() > 5) return std::nullopt;
  unsigned value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

}  // namespace

Result<Target> parse_target(std::string_view text) {
  const std::string_view trimmed = trim_outer(text);
  auto parsed = urls::parse_uri(trimmed);
  if (!parsed) {
    return invalid(text, starts_with_scheme(trimmed) ? "malformed URL" : "relative URL without a base");
  }
  const urls::url_view& url = *parsed;

  if (url.scheme_id() == urls::scheme::https) {
    return fail("cannot request \"" + std::string(trimmed) + "\": https needs TLS, which this client does not support");
  }
  if (url.scheme_id() != urls::scheme::http) {
    return invalid(text, "unsupported scheme \"" + std::string(url.scheme()) + "\" (only http is supported)");
  }
  if (!url.has_authority() || url.encoded_host().empty()) return invalid(text, "empty host");

  Target t;
  t.url = std::string(trimmed);
  switch (url.host_type()) {
    case urls::host_type::ipv4:
    case urls::host_type::ipv6:
      t.host = std::string(url.encoded_host_address());
      t.host_is_address = true;
      break;
    case urls::host_type::name:
      t.host = lower_ascii(url.host_address());
      break;
    default:
      return invalid(text, "unsupported host \"" + std::string(url.encoded_host()) + "\"");
  }

  // An empty port ("http://host:/") means the default one.
  const std::string_view port = url.has_port() ? port_text(trimmed, url) : std::string_view();
  if (!port.empty()) {
    const auto value = port_number(port);
    if (!value) return invalid(text, "invalid port number");
    t.port = *value;
  }

  const std::string host_in_header =
      url.host_type() == urls::host_type::name ? t.host : std::string(url.encoded_host());
  t.host_header = host_in_header;
  if (t.port != 80) t.host_header += ":" + std::to_string(t.port);
  t.pool_key = host_in_header + ":" + std::to_string(t.port);

  t.request_target = std::string(url.encoded_path());
  if (t.request_target.empty()) t.request_target = "/";
  if (url.has_query()) {
    t.request_target += '?';
    t.request_target += url.encoded_query();
  }
  return t;
}

std::optional<std::string> join_location(const Target& from, std::string_view location) {
  auto ref = urls::parse_uri_reference(trim_outer(location));
  if (!ref) return std::nullopt;
  auto base = urls::parse_uri(from.url);
  if (!base) return std::nullopt;
  urls::url joined;
  if (!urls::resolve(*base, *ref, joined)) return std::nullopt;
  // The fragment names a part of a page; it is never sent.
  joined.remove_fragment();
  return std::string(joined.buffer());
}

}  // namespace kelvane::http::detail
