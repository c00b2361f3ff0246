#pragma once
// The process arguments as UTF-8 texts, the first one naming the program.

#include <string>
#include <vector>

namespace kelvane::platform {

// POSIX: argv as given. Windows: the wide command line split by the system's
// own rules and converted to UTF-8, because argv there holds the legacy code
// page's rendering (which mangles non-ASCII names and paths).
std::vector<std::string> process_arguments(int argc, char** argv);

}  // namespace kelvane::platform
