// A stand-in that records how it was called, then hands the call on.
//
// Copied next to kelvane.exe under the name of a program the product starts
// by bare name (powershell.exe, ollama.exe), it is found there before the
// real stand-in further down the search path, which shows the own-directory
// lookup. It appends one record per call to the file named by
// KELVANE_RECORD_ARGS: the full path of this copy, then every argument as
// the C runtime rules split the command line (the program name first, as the
// caller wrote it), each in UTF-8 and followed by a NUL byte, and then a line
// feed. The path shows which copy the caller found; comparing the rest with
// the intended arguments shows the quoting.
//
// When KELVANE_RECORD_FORWARD names a folder, the program of the same file
// name in that folder then runs with this call's command line unchanged
// (only the program name is replaced), its standard streams are ours, and its
// exit code is ours. Without it the call succeeds with no output.
#include <windows.h>
#include <shellapi.h>

#include <string>
#include <string_view>

namespace {

std::wstring env(const wchar_t* name) {
  wchar_t buf[32768];
  const DWORD n = GetEnvironmentVariableW(name, buf, static_cast<DWORD>(std::size(buf)));
  return n > 0 && n < std::size(buf) ? std::wstring(buf, n) : std::wstring();
}

std::string utf8(std::wstring_view w) {
  if (w.empty()) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
  std::string s(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr, nullptr);
  return s;
}

[[noreturn]] void die(const char* what) {
  const std::string text = std::string("record_args: ") + what + " failed (error " + std::to_string(GetLastError()) +
                           ")\n";
  DWORD n = 0;
  WriteFile(GetStdHandle(STD_ERROR_HANDLE), text.data(), static_cast<DWORD>(text.size()), &n, nullptr);
  ExitProcess(120);
}

std::wstring own_path() {
  wchar_t buf[MAX_PATH * 4];
  const DWORD n = GetModuleFileNameW(nullptr, buf, static_cast<DWORD>(std::size(buf)));
  if (n == 0 || n >= std::size(buf)) die("GetModuleFileNameW");
  return std::wstring(buf, n);
}

void record(const std::wstring& log) {
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (argv == nullptr) die("CommandLineToArgvW");
  std::string bytes = utf8(own_path());
  bytes += '\0';
  for (int i = 0; i < argc; ++i) {
    bytes += utf8(argv[i]);
    bytes += '\0';
  }
  bytes += '\n';
  LocalFree(argv);

  // Appends are whole records: the calls of one run come one after another.
  HANDLE file = CreateFileW(log.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) die("opening the record file");
  DWORD n = 0;
  if (!WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &n, nullptr) || n != bytes.size()) {
    die("writing the record file");
  }
  CloseHandle(file);
}

// Our command line after the program name, exactly as the caller wrote it.
// The program name ends at the next quote when it starts with one, else at
// the first blank or tab; it has no escapes.
std::wstring_view arguments_part(std::wstring_view line) {
  std::size_t end = 0;
  if (!line.empty() && line.front() == L'"') {
    end = line.find(L'"', 1);
    end = end == std::wstring_view::npos ? line.size() : end + 1;
  } else {
    end = line.find_first_of(L" \t");
    if (end == std::wstring_view::npos) end = line.size();
  }
  return line.substr(end);
}

DWORD forward(const std::wstring& folder) {
  const std::wstring own = own_path();
  const std::wstring program = folder + L"\\" + own.substr(own.find_last_of(L"\\/") + 1);
  std::wstring line = L"\"" + program + L"\"" + std::wstring(arguments_part(GetCommandLineW()));

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION info{};
  if (!CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &info)) {
    die("starting the forwarded program");
  }
  CloseHandle(info.hThread);
  WaitForSingleObject(info.hProcess, INFINITE);
  DWORD code = 0;
  if (!GetExitCodeProcess(info.hProcess, &code)) die("GetExitCodeProcess");
  CloseHandle(info.hProcess);
  return code;
}

}  // namespace

int main() {
  const std::wstring log = env(L"KELVANE_RECORD_ARGS");
  if (!log.empty()) record(log);
  const std::wstring folder = env(L"KELVANE_RECORD_FORWARD");
  return folder.empty() ? 0 : static_cast<int>(forward(folder));
}
