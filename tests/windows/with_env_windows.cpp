// Runs a program with some environment variables set:
//   with_env.exe NAME=VALUE... -- PROGRAM ARGUMENTS...
// Wine gives every program it starts from Linux its own USERPROFILE,
// LOCALAPPDATA and the like, whatever the Linux environment says; a child
// started from inside Windows inherits its parent's block as it is. The child
// shares our standard streams, and its exit code is ours.
#include <windows.h>
#include <shellapi.h>

#include <string>
#include <vector>

#include "proc/command_line.hpp"
#include "base/utf16_windows.hpp"

namespace {

[[noreturn]] void die(const std::string& what) {
  const std::string text = "with_env: " + what + " (error " + std::to_string(GetLastError()) + ")\n";
  DWORD n = 0;
  WriteFile(GetStdHandle(STD_ERROR_HANDLE), text.data(), static_cast<DWORD>(text.size()), &n, nullptr);
  ExitProcess(120);
}

}  // namespace

int main() {
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (argv == nullptr) die("CommandLineToArgvW failed");
  int i = 1;
  for (; i < argc && std::wstring_view(argv[i]) != L"--"; ++i) {
    const std::wstring setting = argv[i];
    const std::size_t eq = setting.find(L'=');
    if (eq == std::wstring::npos || eq == 0) die("expected NAME=VALUE before --");
    if (!SetEnvironmentVariableW(setting.substr(0, eq).c_str(), setting.substr(eq + 1).c_str())) {
      die("SetEnvironmentVariableW failed");
    }
  }
  if (i + 1 >= argc) die("expected -- PROGRAM");
  const std::wstring program = argv[i + 1];
  std::vector<std::string> args;
  for (int k = i + 2; k < argc; ++k) args.push_back(kelvane::to_utf8(argv[k]));
  LocalFree(argv);
  std::wstring line = kelvane::to_utf16(kelvane::proc::windows_command_line(kelvane::to_utf8(program), args));

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION info{};
  if (!CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &info)) {
    die("cannot start the program");
  }
  CloseHandle(info.hThread);
  WaitForSingleObject(info.hProcess, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(info.hProcess, &code);
  CloseHandle(info.hProcess);
  return static_cast<int>(code);
}
