#include "http/body_reader.hpp"

#include <boost/asio/buffer.hpp>
#include <algorithm>
#include <string>
#include <string_view>

namespace kelvane::http::detail {
namespace {

namespace bhttp = boost::beast::http;
using boost::system::error_code;

class BodyErrorCategory : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "kelvane.http.body"; }
  std::string message(int) const override { return "chunk line too long"; }
};

// The line end that closes a chunk's data, which the parser reads together
// with the next chunk's line.
std::size_t data_end_before(std::string_view pending) { return pending.substr(0, 2) == "\r\n" ? 2 : 0; }

}  // namespace

error_code chunk_line_too_long() {
  static const BodyErrorCategory category;
  return error_code(1, category);
}

template <bool isRequest>
error_code BodyFeeder::feed(boost::beast::flat_buffer& buffer, bhttp::basic_parser<isRequest>& parser) {
  for (;;) {
    if (parser.is_done()) return {};
    const auto data = buffer.data();
    const std::string_view pending(static_cast<const char*>(data.data()), data.size());
    if (pending.empty()) return bhttp::error::need_more;
    // Inside a chunk's data or a body of known length the parser takes
    // whatever it is given; the window only matters where it waits for a
    // line end or for the blank line after the trailers.
    const std::size_t lead = data_end_before(pending);
    const std::size_t window = lead + (in_trailer_ ? trailer_limit_ : k_chunk_line_limit + 2);
    const std::string_view seen = pending.substr(0, window);
    error_code ec;
    const std::size_t used = parser.put(boost::asio::buffer(seen.data(), seen.size()), ec);
    buffer.consume(used);
    if (ec && ec != bhttp::error::need_more) return ec;
    if (used > 0) continue;
    if (seen.size() < window) return bhttp::error::need_more;
    // A whole window and nothing used. A complete chunk line in it can only
    // be the last chunk's, which the parser keeps until the trailers end.
    if (!in_trailer_ && seen.find("\r\n", lead) != std::string_view::npos) {
      in_trailer_ = true;
      continue;
    }
    return in_trailer_ ? error_code(bhttp::error::header_limit) : chunk_line_too_long();
  }
}

template error_code BodyFeeder::feed<true>(boost::beast::flat_buffer&, bhttp::basic_parser<true>&);
template error_code BodyFeeder::feed<false>(boost::beast::flat_buffer&, bhttp::basic_parser<false>&);

}  // namespace kelvane::http::detail
