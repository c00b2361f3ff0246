// Test helper for the Windows build. By default it writes each argument, as
// CommandLineToArgvW splits its command line (the rules the C runtime uses
// too), in UTF-8 followed by a NUL byte to standard output. Two modes serve
// the stream tests:
//   --spew  1 MiB of 'o' to stdout and 1 MiB of 'e' to stderr, interleaved in
//           4 KiB pieces, then exit code 7;
//   --cat   copy standard input to standard output;
//   --poke H  write "leaked" to the handle whose value H (decimal) names, as
//           a child that inherited it could, then copy standard input to
//           standard output and write "err" to standard error.
#include <windows.h>
#include <shellapi.h>

#include <cstdint>
#include <string>

namespace {

void write_all(HANDLE h, const char* data, DWORD size) {
  while (size > 0) {
    DWORD n = 0;
    if (!WriteFile(h, data, size, &n, nullptr)) ExitProcess(90);
    data += n;
    size -= n;
  }
}

std::string utf8(const wchar_t* w) {
  int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
  std::string s(n > 0 ? n - 1 : 0, '\0');
  if (n > 1) WideCharToMultiByte(CP_UTF8, 0, w, -1, s.data(), n, nullptr, nullptr);
  return s;
}

}  // namespace

int main() {
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (argv == nullptr) return 91;
  std::string first = argc > 1 ? utf8(argv[1]) : std::string();

  if (first == "--spew") {
    HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
    std::string o(4096, 'o');
    std::string e(4096, 'e');
    for (int i = 0; i < 256; ++i) {
      write_all(out, o.data(), static_cast<DWORD>(o.size()));
      write_all(err, e.data(), static_cast<DWORD>(e.size()));
    }
    return 7;
  }
  if (first == "--poke" && argc > 2) {
    // The value means nothing here unless the handle was inherited; writing
    // to it then fails, which is the point.
    HANDLE target = reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(std::stoull(utf8(argv[2]))));
    DWORD n = 0;
    WriteFile(target, "leaked", 6, &n, nullptr);
    write_all(GetStdHandle(STD_ERROR_HANDLE), "err", 3);
  }
  if (first == "--cat" || first == "--poke") {
    HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
    char buf[4096];
    DWORD n = 0;
    while (ReadFile(in, buf, sizeof buf, &n, nullptr) && n > 0) write_all(out, buf, n);
    return 0;
  }
  for (int i = 1; i < argc; ++i) {
    std::string arg = utf8(argv[i]);
    write_all(out, arg.c_str(), static_cast<DWORD>(arg.size() + 1));
  }
  LocalFree(argv);
  return 0;
}
