#pragma once
// Child processes: start a program with an argument vector (no shell), let it
// inherit standard input, environment, working directory and console, capture
// its standard output and standard error, and wait for its end. The pipes are
// drained on a pool of blocking threads so no worker thread of the runtime is
// held while the child runs.

#include <string>
#include <vector>

#include "base/result.hpp"
#include "base/task.hpp"

namespace kelvane::proc {

struct Output {
  int exit_code = 0;  // 0 is success
  std::string out;    // raw bytes of standard output
  std::string err;    // raw bytes of standard error
};

// Runs `program` with `args` to its end. A bare program name is looked up the
// platform's way (on Windows: the program's own directory, the system
// directory, the Windows directory, then PATH; never the current directory
// first). Each argument reaches the child unchanged, whatever it holds.
// Failure text: the operating system's reason the child could not be started,
// waited for or read (e.g. "No such file or directory").
Task<Result<Output>> run(std::string program, std::vector<std::string> args);

// The same, blocking the calling thread; `run` wraps this.
Result<Output> run_blocking(const std::string& program, const std::vector<std::string>& args);

}  // namespace kelvane::proc
