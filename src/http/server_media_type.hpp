#pragma once
// Whether a Content-Type header value names a JSON media type.

#include <string_view>

namespace kelvane::http::detail {

// True for "application/json" and "application/<anything>+json", letters in
// any case, with or without parameters (such as a charset). False for a value
// that is not visible ASCII text or does not parse as a media type.
bool is_json_media_type(std::string_view value);

}  // namespace kelvane::http::detail
