/*
 * Counts this process's threads by walking a system-wide thread snapshot and keeping the entries
 * owned by the current process id; a failed snapshot gives 0.
 */
#include <windows.h>
#include <tlhelp32.h>

#include "main/thread_count.hpp"

namespace kelvane::testing {

std::size_t thread_count() {
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return 0;
  const DWORD self = GetCurrentProcessId();
  std::size_t n = 0;
  THREADENTRY32 entry{};
  // Thread32First fails unless dwSize is set first.
  entry.dwSize = sizeof(entry);
  for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
    if (entry.th32OwnerProcessID == self) ++n;
  }
  CloseHandle(snapshot);
  return n;
}

}  // namespace kelvane::testing
