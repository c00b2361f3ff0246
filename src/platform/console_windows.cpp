#include <windows.h>

#include <algorithm>

#include "platform/console_sink.hpp"
#include "base/utf16_windows.hpp"

namespace kelvane::platform::detail {
namespace {

// Console hosts take a bounded amount per WriteConsoleW call.
constexpr std::size_t k_console_chunk = 8192;

void write_console(HANDLE handle, std::string_view bytes) {
  // A console shows UTF-16 whatever its code page; UTF-8 bytes written to it
  // directly would come out as the legacy code page's characters.
  const std::wstring wide = to_utf16(bytes);
  std::wstring_view rest = wide;
  while (!rest.empty()) {
    std::size_t take = std::min(rest.size(), k_console_chunk);
    // Keep a surrogate pair together.
    if (take < rest.size() && take > 1 && rest[take - 1] >= 0xD800 && rest[take - 1] <= 0xDBFF) --take;
    DWORD written = 0;
    if (!WriteConsoleW(handle, rest.data(), static_cast<DWORD>(take), &written, nullptr) || written == 0) return;
    rest.remove_prefix(written);
  }
}

void write_file(HANDLE handle, std::string_view bytes) {
  while (!bytes.empty()) {
    DWORD written = 0;
    const DWORD take = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
    if (!WriteFile(handle, bytes.data(), take, &written, nullptr) || written == 0) return;
    bytes.remove_prefix(written);
  }
}

}  // namespace

void write_stream(Stream stream, std::string_view bytes) {
  const HANDLE handle = GetStdHandle(stream == Stream::Output ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return;
  DWORD mode = 0;
  if (GetConsoleMode(handle, &mode)) {
    write_console(handle, bytes);
  } else {
    // Redirected to a file or pipe: the bytes go out as UTF-8 unchanged.
    write_file(handle, bytes);
  }
}

void end_process(int status) { ExitProcess(static_cast<UINT>(status)); }

}  // namespace kelvane::platform::detail
