#pragma once
// The one way a console flow stops on a fatal error.

#include <string_view>

namespace kelvane {

// Writes `line` and a newline to standard error (no "[kelvane] " prefix),
// flushes standard output and ends the process with status 1.
[[noreturn]] void fatal(std::string_view line);

}  // namespace kelvane
