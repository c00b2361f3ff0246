#pragma once
// UTF-8 <-> UTF-16 for the wide Windows API, and the system's own text for a
// Win32 error code. Windows only. Lenient both ways: the system's converter
// turns invalid UTF-8 and unpaired surrogates into U+FFFD rather than failing,
// since program names, arguments, paths and system messages are passed on,
// never judged.

#include <optional>
#include <string>
#include <string_view>

namespace kelvane {

std::wstring to_utf16(std::string_view utf8);
std::string to_utf8(std::wstring_view utf16);

// The system's message for a Win32 error code (a DWORD), in UTF-8 and as the
// system wrote it (it usually ends in ".\r\n"); none when the system has no
// text for the code. Callers trim it and add the code their own way.
std::optional<std::string> system_message(unsigned long code);

}  // namespace kelvane
