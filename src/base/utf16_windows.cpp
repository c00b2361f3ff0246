/*
 * Converts between UTF-8 and UTF-16 with the system's converter, sizing each output with one call
 * and filling it with a second, and fetches the system's text for an error code.
 */
#include "base/utf16_windows.hpp"

#include <windows.h>

#include <type_traits>

namespace kelvane {

// Lets the header take unsigned long without including windows.h, while the value still reaches
// FormatMessageW unchanged as a DWORD.
static_assert(std::is_same_v<DWORD, unsigned long>, "system_message takes a DWORD");

std::wstring to_utf16(std::string_view utf8) {
  if (utf8.empty()) return {};
  const int size = static_cast<int>(utf8.size());
  // A null buffer with size zero asks only for the needed length; a failure gives an empty result,
  // the same as empty input.
  const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, nullptr, 0);
  if (n <= 0) return {};
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, out.data(), n);
  return out;
}

std::string to_utf8(std::wstring_view utf16) {
  if (utf16.empty()) return {};
  const int size = static_cast<int>(utf16.size());
  const int n = WideCharToMultiByte(CP_UTF8, 0, utf16.data(), size, nullptr, 0, nullptr, nullptr);
  if (n <= 0) return {};
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, utf16.data(), size, out.data(), n, nullptr, nullptr);
  return out;
}

std::optional<std::string> system_message(unsigned long code) {
  wchar_t* buf = nullptr;
  // With FORMAT_MESSAGE_ALLOCATE_BUFFER the system allocates the text and stores its address in
  // buf, hence the cast here and the LocalFree below.
  const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                     FORMAT_MESSAGE_IGNORE_INSERTS,
                                 nullptr, code, 0, reinterpret_cast<LPWSTR>(&buf), 0, nullptr);
  std::optional<std::string> text;
  if (n > 0) text = to_utf8(std::wstring_view(buf, n));
  if (buf != nullptr) LocalFree(buf);
  return text;
}

}  // namespace kelvane
