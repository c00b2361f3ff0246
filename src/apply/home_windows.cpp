/*
 * The Windows side reads USERPROFILE, then HOME, through the wide API, takes the first one set
 * without an unpaired surrogate and converts it to UTF-8. join_path also counts "/" as an existing
 * separator, and write_file creates or truncates through CreateFileW.
 */
#include <windows.h>

#include <optional>
#include <string>

#include <fmt/format.h>

#include "apply/home.hpp"
#include "base/text.hpp"
#include "base/utf16_windows.hpp"

namespace kelvane::apply {
namespace {

// A high surrogate passes only when a low one directly follows, and a lone low one fails at once:
// D83D DE00 passes, D83D 0041 fails.
bool has_unpaired_surrogate(std::wstring_view w) {
  for (std::size_t i = 0; i < w.size(); ++i) {
    const wchar_t c = w[i];
    if (c >= 0xD800 && c <= 0xDBFF) {
      if (i + 1 < w.size() && w[i + 1] >= 0xDC00 && w[i + 1] <= 0xDFFF) {
        ++i;
        continue;
      }
      return true;
    }
    if (c >= 0xDC00 && c <= 0xDFFF) return true;
  }
  return false;
}

// The variable's wide value; none when it is not set.
std::optional<std::wstring> read_env(const wchar_t* name) {
  // Cleared first, so a zero return with no error set reads as a present, empty variable.
  SetLastError(ERROR_SUCCESS);
  DWORD n = GetEnvironmentVariableW(name, nullptr, 0);
  if (n == 0) {
    if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    return std::wstring();  // present and empty
  }
  std::wstring value(n, L'\0');
  // The first count includes the terminating null; the second call returns the length without it,
  // which the resize drops.
  n = GetEnvironmentVariableW(name, value.data(), n);
  value.resize(n);
  return value;
}

std::string os_error(DWORD code) {
  const std::optional<std::string> message = system_message(code);
  const std::string text = message ? std::string(trim(*message)) : std::string("unknown error");
  return fmt::format("{} (os error {})", text, code);
}

}  // namespace

std::string home_dir() {
  for (const wchar_t* name : {L"USERPROFILE", L"HOME"}) {
    if (auto value = read_env(name); value && !has_unpaired_surrogate(*value)) return to_utf8(*value);
  }
  return ".";
}

std::string join_path(std::string_view dir, std::string_view file) {
  std::string out(dir);
  // A bare drive gets no separator: "C:" and "a.Modelfile" give "C:a.Modelfile".
  const bool bare_drive = out.size() == 2 && out[1] == ':';
  if (!out.empty() && !bare_drive && out.back() != '\\' && out.back() != '/') out.push_back('\\');
  out.append(file);
  return out;
}

Status write_file(const std::string& path, std::string_view bytes) {
  HANDLE h = CreateFileW(to_utf16(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail(os_error(GetLastError()));
  std::size_t done = 0;
  while (done < bytes.size()) {
    DWORD wrote = 0;
    if (!WriteFile(h, bytes.data() + done, static_cast<DWORD>(bytes.size() - done), &wrote, nullptr)) {
      const DWORD code = GetLastError();
      CloseHandle(h);
      return fail(os_error(code));
    }
    done += wrote;
  }
  CloseHandle(h);
  return {};
}

}  // namespace kelvane::apply
