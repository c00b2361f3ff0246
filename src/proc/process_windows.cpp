// Children on Windows: CreateProcessW with the full path of the program (found
// the way the system is documented to find it, never in the current directory
// first), a command line quoted so each argument arrives unchanged, standard
// input and the console inherited, standard output and error through pipes
// that two threads drain at once, then WaitForSingleObject. A child inherits
// its three standard handles and nothing else.

#include <windows.h>

#include <algorithm>
#include <cstddef>
#include <initializer_list>
#include <memory>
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

bool has_extension(const std::wstring& program) {
  std::size_t base = program.find_last_of(L"\\/:");
  base = base == std::wstring::npos ? 0 : base + 1;
  return program.find(L'.', base) != std::wstring::npos;
}

// The names to try for a program given with a path: one without an extension
// is almost always meant as name.exe, so that comes first; the name as given
// second.
std::vector<std::wstring> path_names(const std::wstring& program) {
  if (has_extension(program)) return {program};
  return {program + L".exe", program};
}

// The one name to look for in each search directory: a bare name means
// name.exe and nothing else. A file of the bare name alone (a shell shim, a
// script) cannot be started, so it must not hide a name.exe in a later
// directory.
std::wstring search_name(const std::wstring& program) {
  return has_extension(program) ? program : program + L".exe";
}

std::wstring join(const std::wstring& dir, const std::wstring& name) {
  wchar_t last = dir.back();
  return last == L'\\' || last == L'/' ? dir + name : dir + L"\\" + name;
}

// The full path to hand to CreateProcessW, so that Windows never does its own
// search (which would try the current directory first).
Result<std::wstring> resolve_program(const std::wstring& program) {
  if (program.find_first_of(L"\\/:") != std::wstring::npos) {
    for (const std::wstring& name : path_names(program)) {
      if (is_file(name)) return name;
    }
    return program;  // CreateProcessW then says why it cannot be run
  }
  if (!program.empty()) {
    const std::wstring name = search_name(program);
    for (const std::wstring& dir : search_directories()) {
      std::wstring candidate = join(dir, name);
      if (is_file(candidate)) return candidate;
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

// The handles a child may inherit, handed to CreateProcessW as an attribute
// list: the child gets these and no other handle of ours, whatever its inherit
// flag. That matters because other threads create inheritable handles at any
// moment (Asio's sockets are created so and marked otherwise only after their
// connect or accept); without the list a PowerShell or `ollama create` started
// in that moment would keep a connection or the listening port of ours open.
class InheritOnly {
 public:
  InheritOnly() = default;
  InheritOnly(const InheritOnly&) = delete;
  InheritOnly& operator=(const InheritOnly&) = delete;
  ~InheritOnly() {
    if (list_ != nullptr) DeleteProcThreadAttributeList(list_);
  }

  // Each handle must be inheritable. Null and invalid handles are left out,
  // and so is a repeat (one console handle may stand for two streams): the
  // system refuses a list that holds one.
  Status init(std::initializer_list<HANDLE> handles) {
    for (HANDLE h : handles) {
      if (h == nullptr || h == INVALID_HANDLE_VALUE) continue;
      if (std::find(handles_.begin(), handles_.end(), h) == handles_.end()) handles_.push_back(h);
    }
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);  // fails, but gives the size
    if (size == 0) return fail(os_error_text(GetLastError()));
    buffer_ = std::make_unique<std::byte[]>(size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(buffer_.get());
    if (!InitializeProcThreadAttributeList(list, 1, 0, &size)) return fail(os_error_text(GetLastError()));
    list_ = list;
    // The list keeps a pointer to the handles, not a copy: handles_ stays
    // unchanged until the list is gone.
    if (!UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                   handles_.size() * sizeof(HANDLE), nullptr, nullptr)) {
      return fail(os_error_text(GetLastError()));
    }
    return {};
  }

  LPPROC_THREAD_ATTRIBUTE_LIST get() const { return list_; }

 private:
  std::vector<HANDLE> handles_;
  std::unique_ptr<std::byte[]> buffer_;
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

// What the child gets as standard input: an inheritable copy of ours (our own
// handle need not be inheritable, and the list takes only inheritable
// handles), or none when we have none. Should no copy be possible, our own
// handle is passed on when it is inheritable itself, and otherwise none.
struct ChildStdin {
  Handle copy;  // ours to close once the child has started
  HANDLE handle = nullptr;
};

ChildStdin child_stdin() {
  ChildStdin in;
  HANDLE ours = GetStdHandle(STD_INPUT_HANDLE);
  if (ours == nullptr || ours == INVALID_HANDLE_VALUE) return in;
  HANDLE copy = nullptr;
  if (DuplicateHandle(GetCurrentProcess(), ours, GetCurrentProcess(), &copy, 0, TRUE, DUPLICATE_SAME_ACCESS)) {
    in.copy = Handle(copy);
    in.handle = copy;
    return in;
  }
  DWORD flags = 0;
  if (GetHandleInformation(ours, &flags) && (flags & HANDLE_FLAG_INHERIT) != 0) in.handle = ours;
  return in;
}

// Starting our children one at a time is a second guard: with the list, a
// child's pipe ends cannot reach a sibling anyway, and this keeps them
// inheritable for one start at a time should anything in this process start
// a child without a list of its own.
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
    ChildStdin in = child_stdin();
    InheritOnly inherit;
    if (Status listed = inherit.init({in.handle, out_pipe->write.get(), err_pipe->write.get()}); !listed) {
      return listed.failure();
    }

    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = in.handle;
    startup.StartupInfo.hStdOutput = out_pipe->write.get();
    startup.StartupInfo.hStdError = err_pipe->write.get();
    startup.lpAttributeList = inherit.get();

    // No creation flags but the one that says the attribute list is there:
    // the child shares our console, environment and working directory.
    BOOL started = CreateProcessW(application->c_str(), command_line.data(), nullptr, nullptr, TRUE,
                                  EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr, &startup.StartupInfo, &info);
    DWORD start_error = GetLastError();
    // Our copies of the write ends must go, or the pipes never reach their end.
    out_pipe->write.reset();
    err_pipe->write.reset();
    in.copy.reset();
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
