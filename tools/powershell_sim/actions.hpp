#pragma once
// What the PowerShell stand-in does for each recognised script. Each action
// writes its standard output and error and returns the exit status.

#include <string>

#include "scripts.hpp"

namespace sim {

struct ActionResult {
  int exit_code = 0;
  std::string out;  // lines end in "\r\n", as PowerShell writes them on Windows
  std::string err;
};

// Carries out `script`; canned answers in powershell.json take precedence.
ActionResult run_script(const Script& script);

}  // namespace sim
