#include "platform/arguments_windows.hpp"

#include <windows.h>
#include <shellapi.h>

#include "base/text.hpp"
#include "base/utf16_windows.hpp"
#include "platform/arguments.hpp"

namespace kelvane::platform {

// Our own conversion, not the system's: the system's turns a lone surrogate
// into U+FFFD, and the argument would pass for valid text.
std::string argument_utf8(std::wstring_view wide) {
  std::string out;
  out.reserve(wide.size());
  for (std::size_t i = 0; i < wide.size(); ++i) {
    char32_t cp = static_cast<char16_t>(wide[i]);
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < wide.size()) {
      const char32_t low = static_cast<char16_t>(wide[i + 1]);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        ++i;
      }
    }
    append_utf8(out, cp);
  }
  return out;
}

std::vector<std::string> process_arguments(int argc, char** argv) {
  int count = 0;
  LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
  if (wide == nullptr) {
    // Should not happen; the narrow argv is still better than nothing.
    std::vector<std::string> args;
    for (int i = 0; i < argc; ++i) args.emplace_back(argv[i]);
    return args;
  }
  std::vector<std::string> args;
  args.reserve(static_cast<std::size_t>(count));
  // The program's own path only names it in the usage lines, and keeps the
  // system's lenient conversion; the arguments after it are judged.
  for (int i = 0; i < count; ++i) args.push_back(i == 0 ? to_utf8(wide[i]) : argument_utf8(wide[i]));
  LocalFree(wide);
  return args;
}

}  // namespace kelvane::platform
