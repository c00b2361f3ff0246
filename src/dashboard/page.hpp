#pragma once
// The dashboard page (page.html), embedded at build time.

#include <string_view>

namespace kelvane::dashboard {

extern const std::string_view DASHBOARD_HTML;

}  // namespace kelvane::dashboard
