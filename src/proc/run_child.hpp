#pragma once
// The platform half of run_blocking, one definition per platform
// (process_posix.cpp, process_windows.cpp): start the child, drain both of its
// pipes, wait for its end. It may throw only on allocation; run_blocking turns
// that into a failure value.

#include <string>
#include <vector>

#include "base/result.hpp"
#include "proc/process.hpp"

namespace kelvane::proc::detail {

Result<Output> run_child(const std::string& program, const std::vector<std::string>& args);

}  // namespace kelvane::proc::detail
