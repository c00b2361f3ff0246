#pragma once
// The one rule for a model-server base URL: every trailing "/" goes, so that
// appending "/api/..." gives exactly one "/" before the path. Anything else in
// the URL, a path included, stays as given.

#include <string_view>

namespace kelvane {

constexpr std::string_view without_trailing_slashes(std::string_view base_url) {
  while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
  return base_url;
}

}  // namespace kelvane
