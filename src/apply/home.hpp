#pragma once
// Where the Modelfile goes, and writing it: the platform's home directory
// rules, path join and file writes.

#include <string>
#include <string_view>

#include "base/result.hpp"

namespace kelvane::apply {

// USERPROFILE, else HOME, each only when present and valid Unicode (an empty
// value counts); else ".".
std::string home_dir();

// Joins with the platform's separator, which is left out when `dir` is
// empty, already ends in a separator, or (on Windows) is a bare drive "C:".
std::string join_path(std::string_view dir, std::string_view file);

// Creates or truncates `path` and writes `bytes`. Failure: the system's text.
Status write_file(const std::string& path, std::string_view bytes);

}  // namespace kelvane::apply
