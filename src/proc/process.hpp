#pragma once
// Child processes: a program is started from an argument vector without a
// shell and shares our standard input, environment, current directory and
// console; its standard output and standard error are collected and its exit
// awaited. The pipes are drained on the blocking pool (base/blocking.hpp), so
// no worker thread of the runtime is held while the child runs.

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

// Runs `program` with `args` to its end. A bare program name is searched for
// the way the platform searches. On Windows we search ourselves, in our own
// directory, then the system and Windows directories, then each PATH entry;
// the current directory is never tried, so a file dropped there cannot stand
// in for a system tool. Each argument reaches the child unchanged, whatever
// it holds.
// Failure text: the operating system's reason the child could not be started,
// waited for or read (e.g. "No such file or directory").
Task<Result<Output>> run(std::string program, std::vector<std::string> args);

// The same, blocking the calling thread; `run` wraps this.
Result<Output> run_blocking(const std::string& program, const std::vector<std::string>& args);

}  // namespace kelvane::proc
