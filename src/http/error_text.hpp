#pragma once
// Plain-words causes for transport and parser errors. The system's own
// messages differ between platforms; these texts are the same everywhere and
// end up inside the program's error lines.

#include <string>

#include <boost/system/error_code.hpp>

namespace kelvane::http::detail {

std::string cause_text(const boost::system::error_code& ec);

// The same for a request body that the server could not read: the words
// describe the client's request, not a reply.
std::string request_cause_text(const boost::system::error_code& ec);

}  // namespace kelvane::http::detail
