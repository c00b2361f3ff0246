#include "platform/arguments.hpp"

#include <windows.h>
#include <shellapi.h>

#include "base/utf16_windows.hpp"

namespace kelvane::platform {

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
  for (int i = 0; i < count; ++i) args.push_back(to_utf8(wide[i]));
  LocalFree(wide);
  return args;
}

}  // namespace kelvane::platform
