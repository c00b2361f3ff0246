#pragma once
// The Windows command line of a child. Windows hands a child one string, which
// the child's C runtime (or CommandLineToArgvW) splits back into arguments;
// this builds that string so that the split gives back exactly our arguments.
// Plain text work on UTF-8, so it is built and tested on every platform.

#include <string>
#include <string_view>
#include <vector>

namespace kelvane::proc {

// One argument in a form that a Windows child's argument splitting reads back
// unchanged: left bare when it is non-empty and holds no blank, tab, line
// feed, vertical tab or double quote; otherwise wrapped in double quotes, with
// each embedded quote written as \" and the backslashes in front of a quote
// (or of the closing quote) doubled. Other backslashes stay single.
std::string quote_windows_arg(std::string_view arg);

// The whole command line: the program name first (quoted when it holds a
// blank or tab; Windows reads the program name without backslash escapes),
// then each argument quoted by quote_windows_arg, separated by one blank.
std::string windows_command_line(std::string_view program, const std::vector<std::string>& args);

}  // namespace kelvane::proc
