#pragma once
// Help screens, usage lines and argument names built from the command-line
// tables: "Usage: kelvane [OPTIONS] <COMMAND>", then "Commands:",
// "Arguments:" and "Options:" sections with aligned help texts and defaults.

#include <string>

#include "main/cli_command.hpp"

namespace kelvane::cli {

// The help screen of `command`, which is `top` itself or one of its
// commands; newline-terminated.
std::string help_text(const CommandDef& top, const CommandDef& command);

// "kelvane profile [OPTIONS] <MODEL>": the program and command names, then
// what the command takes.
std::string usage_line(const CommandDef& top, const CommandDef& command);

// How error messages name an argument: "--ctx <CTX>", "--deep", "<MODEL>".
std::string argument_name(const OptionDef& option);
std::string argument_name(const PositionalDef& positional);

}  // namespace kelvane::cli
