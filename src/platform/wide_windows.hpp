#pragma once
// UTF-8 <-> UTF-16 for the wide Windows calls. Private to this folder.
// Invalid input is replaced with U+FFFD by the system's converter.

#include <string>
#include <string_view>

namespace kelvane::platform::detail {

std::wstring to_wide(std::string_view utf8);
std::string to_utf8(std::wstring_view wide);

}  // namespace kelvane::platform::detail
