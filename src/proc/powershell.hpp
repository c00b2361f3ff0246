#pragma once
// Every PowerShell script of the program starts the same way: the bare
// program name and exactly three arguments, the script text being the last.

#include <string>
#include <utility>
#include <vector>

#include "proc/process.hpp"

namespace kelvane::proc {

inline Task<Result<Output>> run_powershell_script(std::string script) {
  std::vector<std::string> args{"-NoProfile", "-Command", std::move(script)};
  return run("powershell", std::move(args));
}

}  // namespace kelvane::proc
