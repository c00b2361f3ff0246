#pragma once
// How a console flow ends the process: by a ProcessEnd thrown up its chain of
// awaited steps to main.

#include <string_view>

namespace kelvane {

// Thrown once the last message of the run is written (a help screen, a usage
// error, a fatal line). It travels up the coroutines to the co_spawn future
// in main, which ends every other thread of ours (Runtime::run_main) and then
// ends the process with `status` from the main thread: ending it while other
// threads still wait inside system calls is what the system cannot always
// take cleanly. Not a std::exception, so no handler of ordinary failures on
// the way takes it for one; nothing on the console paths catches everything.
struct ProcessEnd {
  int status = 0;
};

// Writes `line` and a newline to standard error (no "[kelvane] " prefix) and
// throws ProcessEnd{1}; main flushes standard output and ends the process.
[[noreturn]] void fatal(std::string_view line);

}  // namespace kelvane
