#pragma once
// The main routine: parse the command line, build the command's one client,
// run the command.

#include <string>
#include <vector>

#include "base/task.hpp"

namespace kelvane {

// Runs one command to its end. Help requests, usage errors and fatal errors
// throw ProcessEnd (main/fatal.hpp) with statuses 0, 2 and 1 once their
// message is written; returning means status 0. `args` are the process
// arguments, the first naming the program.
Task<void> async_main(std::vector<std::string> args);

}  // namespace kelvane
