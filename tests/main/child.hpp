#pragma once
// Runs the built program as a child process with its standard output and
// standard error captured separately.

#include <optional>
#include <string>
#include <vector>

namespace kelvane::testing {

struct ChildResult {
  int status = -1;  // exit status; 128 + signal number when a signal ended it
  std::string out;
  std::string err;
};

struct ChildOptions {
  std::optional<std::string> argv0;            // the first argument, the program path when absent
  std::optional<unsigned long> max_open_files;  // a lower descriptor limit for the child
};

// Runs `program` with `args` (after the first argument) to its end.
ChildResult run_child(const std::string& program, const std::vector<std::string>& args, ChildOptions options = {});

}  // namespace kelvane::testing
