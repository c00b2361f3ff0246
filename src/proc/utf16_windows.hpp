#pragma once
// UTF-8 <-> UTF-16 for the wide Windows API. Lenient both ways: invalid UTF-8
// and unpaired surrogates become U+FFFD rather than failing, since program
// names, arguments and system messages are passed on, never judged.

#include <string>
#include <string_view>

namespace kelvane::proc {

std::wstring to_utf16(std::string_view utf8);
std::string to_utf8(std::wstring_view utf16);

}  // namespace kelvane::proc
