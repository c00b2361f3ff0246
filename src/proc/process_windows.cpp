// Children on Windows: CreateProcessW with the full path of the program (found
// the way the system is documented to find it, never in the current directory
// first), a command line quoted so each argument arrives unchanged, standard
// input and the console inherited, standard output and error through pipes
// that two threads drain at once, then WaitForSingleObject.

#include <windows.h>

#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "base/utf16_windows.hpp"
#include "proc/command_line.hpp"
#include "proc/run_child.hpp"

namespace kelvane::proc {
namespace {

std::string os_error_text(DWORD code) {
  std::string text = system_message(code).value_or(std::string());
  // System messages end in ".\r\n"; keep the sentence, drop the line end.
  std::size_t begin = text.find_first_not_of(" \t\r\n");
  std::size_t end = text.find_last_not_of(" \t\r\n");
  text = begin == std::string::npos ? std::string("Unknown error") : text.substr(begin, end - begin + 1);
  return text + " (os error " + std::to_string(code) + ")";
}

class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h) {}
  Handle(Handle&& other) noexcept : h_(std::exchange(other.h_, nullptr)) {}
  Handle& operator=(Handle&& other) noexcept {
    if (this != &other) {
      reset();
      h_ = std::exchange(other.h_, nullptr);
    }
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { reset(); }

  HANDLE get() const { return h_; }
  void reset() {
    if (h_ != nullptr && h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
    h_ = nullptr;
  }

 private:
  HANDLE h_ = nullptr;
};

// --- Program lookup -------------------------------------------------------

// Calls a Win32 "fill this buffer, or tell me the size" function.
template <class Get>
std::wstring sized_text(Get get) {
  DWORD need = get(nullptr, 0);
  for (int tries = 0; need > 0 && tries < 4; ++tries) {
    std::wstring buf(need, L'\0');
    DWORD got = get(buf.data(), need);
    if (got == 0) return {};
    if (got < need) {
      buf.resize(got);
      return buf;
    }
    need = got + 1;  // it grew in between
  }
  return {};
}

std::wstring own_directory() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) return {};
    if (n < path.size()) {
      path.resize(n);
      break;
    }
    path.resize(path.size() * 2);  // truncated: try a larger buffer
  }
  std::size_t cut = path.find_last_of(L"\\/");
  return cut == std::wstring::npos ? std::wstring() : path.substr(0, cut);
}

std::vector<std::wstring> search_directories() {
  std::vector<std::wstring> dirs;
  dirs.push_back(own_directory());
  dirs.push_back(sized_text([](wchar_t* b, DWORD n) { return static_cast<DWORD>(GetSystemDirectoryW(b, n)); }));
  dirs.push_back(sized_text([](wchar_t* b, DWORD n) { return static_cast<DWORD>(GetWindowsDirectoryW(b, n)); }));
  std::wstring path = sized_text([](wchar_t* b, DWORD n) { return GetEnvironmentVariableW(L"PATH", b, n); });
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find(L';', start);
    if (end == std::wstring::npos) end = path.size();
    std::wstring entry = path.substr(start, end - start);
    // Entries may be quoted ("C:\Program Files\x"); the quotes are not part of the name.
    if (entry.size() >= 2 && entry.front() == L'"' && entry.back() == L'"') entry = entry.substr(1, entry.size() - 2);
    dirs.push_back(std::move(entry));
    start = end + 1;
  }
  std::erase_if(dirs, [](const std::wstring& d) { return d.empty(); });
  return dirs;
}

bool is_file(const std::wstring& path) {
  DWORD attrs = GetFileAttributesW(path.c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// The names to try for one program: a name without an extension is almost
// always meant as name.exe, so that comes first; the bare name second.
std::vector<std::wstring> file_names(const std::wstring& program) {
  std::size_t base = program.find_last_of(L"\\/:");
  base = base == std::wstring::npos ? 0 : base + 1;
  if (program.find(L'.', base) != std::wstring::npos) return {program};
  return {program + L".exe", program};
}

std::wstring join(const std::wstring& dir, const std::wstring& name) {
  wchar_t last = dir.back();
  return last == L'\\' || last == L'/' ? dir + name : dir + L"\\" + name;
}

// The full path to hand to CreateProcessW, so that Windows never does its own
// search (which would try the current directory first).
Result<std::wstring> resolve_program(const std::wstring& program) {
  if (program.find_first_of(L"\\/:") != std::wstring::npos) {
    for (const std::wstring& name : file_names(program)) {
      if (is_file(name)) return name;
    }
    return program;  // CreateProcessW then says why it cannot be run
  }
  if (!program.empty()) {
    for (const std::wstring& dir : search_directories()) {
      for (const std::wstring& name : file_names(program)) {
        std::wstring candidate = join(dir, name);
        if (is_file(candidate)) return candidate;
      }
    }
  }
  return fail(os_error_text(ERROR_FILE_NOT_FOUND));
}

// --- Start, drain, wait ---------------------------------------------------

struct Pipe {
  Handle read;
  Handle write;
};

Result<Pipe> make_pipe() {
  HANDLE r = nullptr;
  HANDLE w = nullptr;
  // Not inheritable: the write end becomes inheritable only for the moment
  // of the one CreateProcessW it is meant for.
  if (!CreatePipe(&r, &w, nullptr, 0)) return fail(os_error_text(GetLastError()));
  return Pipe{Handle(r), Handle(w)};
}

// Every inheritable handle goes to every child started while it is
// inheritable. Starting our children one at a time keeps each child's pipe
// ends out of the others; otherwise a sibling could hold a pipe open and its
// reader would wait for the sibling's end.
std::mutex& start_mutex() {
  static std::mutex m;
  return m;
}

// Reads one pipe to its end. Returns 0 or the Win32 error of a failed read.
DWORD drain(HANDLE pipe, std::string& sink) {
  char buf[64 * 1024];
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(pipe, buf, sizeof buf, &n, nullptr)) {
      DWORD error = GetLastError();
      return error == ERROR_BROKEN_PIPE ? 0 : error;  // broken pipe: every writer is gone
    }
    try {
      sink.append(buf, n);
    } catch (const std::bad_alloc&) {
      return ERROR_NOT_ENOUGH_MEMORY;
    }
  }
}

}  // namespace

Result<Output> detail::run_child(const std::string& program, const std::vector<std::string>& args) {
  // A NUL would silently cut the command line short.
  if (program.find('\0') != std::string::npos) return fail("program name holds a NUL byte");
  for (const std::string& arg : args) {
    if (arg.find('\0') != std::string::npos) return fail("argument holds a NUL byte");
  }

  Result<std::wstring> application = resolve_program(to_utf16(program));
  if (!application) return application.failure();
  std::wstring command_line = to_utf16(windows_command_line(program, args));

  Result<Pipe> out_pipe = make_pipe();
  if (!out_pipe) return out_pipe.failure();
  Result<Pipe> err_pipe = make_pipe();
  if (!err_pipe) return err_pipe.failure();

  PROCESS_INFORMATION info{};
  {
    std::lock_guard<std::mutex> lock(start_mutex());
    if (!SetHandleInformation(out_pipe->write.get(), HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT) ||
        !SetHandleInformation(err_pipe->write.get(), HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT)) {
      return fail(os_error_text(GetLastError()));
    }
    // Standard input is passed on as an inheritable copy: our own handle may
    // not be inheritable, and the child needs it to be.
    Handle stdin_copy;
    HANDLE child_stdin = GetStdHandle(STD_INPUT_HANDLE);
    if (child_stdin == INVALID_HANDLE_VALUE) child_stdin = nullptr;
    if (child_stdin != nullptr) {
      HANDLE copy = nullptr;
      if (DuplicateHandle(GetCurrentProcess(), child_stdin, GetCurrentProcess(), &copy, 0, TRUE,
                          DUPLICATE_SAME_ACCESS)) {
        stdin_copy = Handle(copy);
        child_stdin = copy;
      }
    }

    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = child_stdin;
    startup.hStdOutput = out_pipe->write.get();
    startup.hStdError = err_pipe->write.get();

    // No creation flags: the child shares our console, environment and
    // working directory.
    BOOL started = CreateProcessW(application->c_str(), command_line.data(), nullptr, nullptr, TRUE, 0, nullptr,
                                  nullptr, &startup, &info);
    DWORD start_error = GetLastError();
    // Our copies of the write ends must go, or the pipes never reach their end.
    out_pipe->write.reset();
    err_pipe->write.reset();
    stdin_copy.reset();
    if (!started) return fail(os_error_text(start_error));
  }
  Handle process(info.hProcess);
  CloseHandle(info.hThread);

  Output output;
  DWORD out_error = 0;
  DWORD err_error = 0;
  std::string thread_error;
  try {
    std::thread err_reader([&] { err_error = drain(err_pipe->read.get(), output.err); });
    out_error = drain(out_pipe->read.get(), output.out);
    err_reader.join();
  } catch (const std::system_error& e) {
    thread_error = e.what();  // the reader thread could not be started
  }
  // Closing the read ends lets a child that is still writing end (broken
  // pipe) instead of blocking, so the wait below cannot hang after a failure.
  out_pipe->read.reset();
  err_pipe->read.reset();

  if (WaitForSingleObject(process.get(), INFINITE) == WAIT_FAILED) return fail(os_error_text(GetLastError()));
  if (!thread_error.empty()) return fail(thread_error);
  if (out_error != 0) return fail(os_error_text(out_error));
  if (err_error != 0) return fail(os_error_text(err_error));
  DWORD code = 0;
  if (!GetExitCodeProcess(process.get(), &code)) return fail(os_error_text(GetLastError()));
  // NTSTATUS codes of a crash (0xC0000005, ...) come out negative; still non-zero.
  output.exit_code = static_cast<int>(code);
  return output;
}

}  // namespace kelvane::proc
