// Windows side of the stand-ins' operating-system helpers.
#include <windows.h>
#include <shellapi.h>

#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <fcntl.h>
#include <io.h>
#include <thread>

#include "os.hpp"

namespace sim {

namespace {

// Two passes: the first call returns the needed length, and the second converts. Empty input
// returns early because a zero-length conversion reports failure.
std::wstring widen(const std::string& s) {
  if (s.empty()) return {};
  int n = ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

// Same two-pass sizing as widen, in the other direction.
std::string narrow(const std::wstring& w) {
  if (w.empty()) return {};
  int n = ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
  std::string s(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr, nullptr);
  return s;
}

std::string last_error_text(const char* what) {
  // Read first, before any other call can overwrite the thread's last error.
  DWORD code = ::GetLastError();
  wchar_t* buf = nullptr;
  ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                   code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  // FormatMessageW allocates buf itself, and LocalFree releases it. If no message exists, the text
  // falls back to "error <code>".
  std::string text = buf ? narrow(buf) : std::string("error ") + std::to_string(code);
  if (buf) ::LocalFree(buf);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  return std::string(what) + ": " + text;
}

// One argument quoted by the rules CommandLineToArgvW and the C runtime undo.
void append_quoted(std::wstring& line, const std::wstring& arg) {
  // Plain arguments go in unquoted. An empty argument or one with blanks or quotes is wrapped, so
  // that "" survives as an empty argument.
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line += arg;
    return;
  }
  line += L'"';
  std::size_t backslashes = 0;
  for (wchar_t c : arg) {
    // Backslashes are held back until it is known whether a quote follows, since only then do they
    // need doubling.
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    // Backslashes before a quote are doubled, plus one to escape the quote. `say "hi"` becomes
    // `"say \"hi\""`, while `C:\x y` keeps its single backslash: `"C:\x y"`.
    if (c == L'"') line.append(backslashes * 2 + 1, L'\\');
    else line.append(backslashes, L'\\');
    backslashes = 0;
    line += c;
  }
  // Trailing backslashes are doubled so the closing quote is not escaped. `a b\` becomes `"a
  // b\\"`.
  line.append(backslashes * 2, L'\\');
  line += L'"';
}

BOOL WINAPI console_handler(DWORD);
// Heap-held callback for console_handler, set by on_stop_request and never freed, so it outlives
// the caller's copy.
std::function<void()>* g_on_stop = nullptr;

// Runs on a thread the system creates, once per control event. Returning TRUE marks the event
// handled, so the default handler, which ends the process, does not run.
BOOL WINAPI console_handler(DWORD) {
  if (g_on_stop) (*g_on_stop)();
  return TRUE;
}

}  // namespace

Pid current_pid() { return static_cast<Pid>(::GetCurrentProcessId()); }

bool process_running(Pid pid) {
  HANDLE h = ::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
  // A process that cannot be opened, including one denied to us, counts as not running.
  if (!h) return false;
  // A zero timeout only polls: the handle stays unsignaled until the process has exited.
  bool running = ::WaitForSingleObject(h, 0) == WAIT_TIMEOUT;
  ::CloseHandle(h);
  return running;
}

bool process_name_contains(Pid pid, const std::string& needle) {
  HANDLE h = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
  if (!h) return false;
  wchar_t buf[MAX_PATH * 4];
  // In: buffer capacity in characters. Out: characters written, without the terminator.
  DWORD size = static_cast<DWORD>(std::size(buf));
  bool ok = ::QueryFullProcessImageNameW(h, 0, buf, &size) != 0;
  ::CloseHandle(h);
  if (!ok) return false;
  // Only the file name is searched, not the directories above it.
  return std::filesystem::path(std::wstring(buf, size)).filename().string().find(needle) != std::string::npos;
}

bool kill_process(Pid pid, int wait_ms) {
  HANDLE h = ::OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
  // When the process cannot be opened, success means it is already gone.
  if (!h) return !process_running(pid);
  ::TerminateProcess(h, 1);
  // True only if the process has ended within wait_ms.
  bool gone = ::WaitForSingleObject(h, static_cast<DWORD>(wait_ms)) == WAIT_OBJECT_0;
  ::CloseHandle(h);
  return gone;
}

std::filesystem::path executable_path() {
  wchar_t buf[MAX_PATH * 4];
  DWORD n = ::GetModuleFileNameW(nullptr, buf, static_cast<DWORD>(std::size(buf)));
  // n equal to the buffer size means the path was truncated, so it is reported as unknown.
  if (n == 0 || n >= std::size(buf)) return {};
  return std::filesystem::path(std::wstring(buf, n));
}

std::filesystem::path user_temp_folder(const std::string& prefix, std::string& error) {
  std::error_code ec;
  const std::filesystem::path base = std::filesystem::temp_directory_path(ec);
  if (ec) {
    error = "no temporary folder: " + ec.message();
    return {};
  }
  wchar_t name[257];
  DWORD size = 257;
  // 257 characters is enough for any user name plus its terminator. If the lookup fails, the
  // folder is named with "user".
  const std::wstring user = ::GetUserNameW(name, &size) ? std::wstring(name) : std::wstring(L"user");
  // The temporary folder lies in the user's profile, so a folder made in it
  // inherits access for the user alone.
  const std::filesystem::path dir = base / (widen(prefix) + user);
  // An existing folder is not an error here; the next check decides whether it is usable.
  std::filesystem::create_directory(dir, ec);
  if (ec) {
    error = "cannot create " + narrow(dir.wstring()) + ": " + ec.message();
    return {};
  }
  // symlink_status does not follow links, so a link or a file under this name is refused.
  if (!std::filesystem::is_directory(std::filesystem::symlink_status(dir, ec))) {
    error = narrow(dir.wstring()) + " is not a folder";
    return {};
  }
  return dir;
}

std::optional<std::filesystem::path> find_on_path(const std::string& name) {
  auto path = get_env("PATH");
  if (!path) return std::nullopt;
  const char* suffixes[] = {".exe", ".com", ""};
  std::size_t start = 0;
  while (start <= path->size()) {
    auto end = path->find(';', start);
    if (end == std::string::npos) end = path->size();
    std::string dir = path->substr(start, end - start);
    // Empty PATH entries are skipped.
    if (!dir.empty()) {
      // Each folder tries name.exe, then name.com, then the bare name; the first regular file
      // found wins.
      for (const char* suffix : suffixes) {
        std::error_code ec;
        auto candidate = std::filesystem::path(widen(dir)) / std::filesystem::path(widen(name + suffix));
        if (std::filesystem::is_regular_file(candidate, ec)) return candidate;
      }
    }
    start = end + 1;
  }
  return std::nullopt;
}

std::optional<std::string> spawn_detached(const std::filesystem::path& program, const std::vector<std::string>& args,
                                          const std::filesystem::path& output_file) {
  // Both handles are made inheritable so the child can receive them as its standard handles.
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE in = ::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr);
  HANDLE out = output_file.empty()
                   ? ::CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0,
                                   nullptr)
                   : ::CreateFileW(output_file.wstring().c_str(), FILE_APPEND_DATA,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &inherit, OPEN_ALWAYS, 0,
                                   nullptr);
  if (in == INVALID_HANDLE_VALUE || out == INVALID_HANDLE_VALUE) {
    std::string err = last_error_text("open output");
    if (in != INVALID_HANDLE_VALUE) ::CloseHandle(in);
    if (out != INVALID_HANDLE_VALUE) ::CloseHandle(out);
    return err;
  }
  // Our own standard handles (the caller's pipes) must not reach the server, or
  // a caller that waits for EOF on them would wait for the server's end.
  for (DWORD which : {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
    HANDLE h = ::GetStdHandle(which);
    // This changes our own handles too: they stay unheritable for any later child of this process.
    if (h && h != INVALID_HANDLE_VALUE) ::SetHandleInformation(h, HANDLE_FLAG_INHERIT, 0);
  }

  std::wstring line;
  // The program path becomes argv[0], quoted like the other arguments.
  append_quoted(line, program.wstring());
  for (const auto& a : args) {
    line += L' ';
    append_quoted(line, widen(a));
  }

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof(si);
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
  si.StartupInfo.wShowWindow = SW_HIDE;
  si.StartupInfo.hStdInput = in;
  si.StartupInfo.hStdOutput = out;
  si.StartupInfo.hStdError = out;

  // Restrict inheritance to the two handles above where the system allows it.
  HANDLE handles[2] = {in, out};
  SIZE_T attr_size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &attr_size);
  std::vector<char> attr_buf(attr_size);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attr_buf.data());
  // DETACHED_PROCESS gives the child no console. CREATE_NEW_PROCESS_GROUP keeps Ctrl+C in our
  // console from reaching it. A null environment with the Unicode flag passes on our own
  // environment.
  DWORD flags = CREATE_NEW_PROCESS_GROUP | DETACHED_PROCESS | CREATE_UNICODE_ENVIRONMENT;
  // If the attribute list cannot be set up, the child starts without it and inherits every
  // inheritable handle we hold.
  if (attr_size && ::InitializeProcThreadAttributeList(attrs, 1, 0, &attr_size) &&
      ::UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles, sizeof(handles), nullptr,
                                  nullptr)) {
    si.lpAttributeList = attrs;
    flags |= EXTENDED_STARTUPINFO_PRESENT;
  }

  PROCESS_INFORMATION pi{};
  BOOL ok = ::CreateProcessW(program.wstring().c_str(), line.data(), nullptr, nullptr, TRUE, flags, nullptr, nullptr,
                             &si.StartupInfo, &pi);
  std::optional<std::string> result;
  // The error text is taken before any clean-up call can change the last error.
  if (!ok) result = last_error_text("CreateProcess");
  if (si.lpAttributeList) ::DeleteProcThreadAttributeList(attrs);
  ::CloseHandle(in);
  ::CloseHandle(out);
  if (ok) {
    ::CloseHandle(pi.hThread);
    ::CloseHandle(pi.hProcess);
  }
  return result;
}

std::optional<std::string> get_env(const std::string& name) {
  std::wstring wname = widen(name);
  DWORD n = ::GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
  // A zero result that is not "not found" is taken as a variable that exists but is empty.
  if (n == 0) {
    if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    return std::string();
  }
  std::wstring value(n, L'\0');
  // This call returns the characters copied without the terminator, and the resize drops the
  // terminator's slot.
  n = ::GetEnvironmentVariableW(wname.c_str(), value.data(), n);
  value.resize(n);
  return narrow(value);
}

void set_env(const std::string& name, const std::string& value) {
  ::SetEnvironmentVariableW(widen(name).c_str(), widen(value).c_str());
}

// A null value deletes the variable.
void unset_env(const std::string& name) { ::SetEnvironmentVariableW(widen(name).c_str(), nullptr); }

void sleep_ms(std::int64_t ms) {
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// argc and argv are ignored. The wide command line keeps characters that the narrow argv would
// lose.
std::vector<std::string> utf8_arguments(int, char**) {
  int n = 0;
  wchar_t** wargv = ::CommandLineToArgvW(::GetCommandLineW(), &n);
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back(narrow(wargv[i]));
  ::LocalFree(wargv);
  return out;
}

long utc_offset_seconds(std::time_t t) {
  std::tm local{};
  ::localtime_s(&local, &t);
  // _mkgmtime reads the local fields as if they were UTC, so the difference is the offset. Local
  // 13:00 for 12:00 UTC gives t + 3600 − t = 3600.
  return static_cast<long>(::_mkgmtime(&local) - t);
}

std::tm utc_tm(std::time_t t) {
  std::tm out{};
  ::gmtime_s(&out, &t);
  return out;
}

void on_stop_request(std::function<void()> on_stop) {
  g_on_stop = new std::function<void()>(std::move(on_stop));
  ::SetConsoleCtrlHandler(console_handler, TRUE);
}

bool replace_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  // MOVEFILE_REPLACE_EXISTING lets `to` be overwritten instead of failing when it exists.
  return ::MoveFileExW(from.wstring().c_str(), to.wstring().c_str(), MOVEFILE_REPLACE_EXISTING) != 0;
}

std::FILE* open_file(const std::filesystem::path& file, const char* mode) {
  return ::_wfopen(file.wstring().c_str(), widen(mode).c_str());
}

// In text mode the C runtime would turn each "\n" into "\r\n". In binary mode, stdout and stderr
// write bytes exactly as given.
void binary_stdout() {
  ::_setmode(_fileno(stdout), _O_BINARY);
  ::_setmode(_fileno(stderr), _O_BINARY);
}

}  // namespace sim
