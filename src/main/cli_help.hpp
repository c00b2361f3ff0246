#pragma once
// Help screens, usage lines and argument names in the style of the common
// Rust parser (clap): "Usage: kelvane [OPTIONS] <COMMAND>", then "Commands:",
// "Arguments:" and "Options:" sections with aligned help texts and defaults.

#include <string>

#include <CLI/CLI.hpp>

namespace kelvane::cli {

// Installed on the top-level application; commands inherit it.
class HelpFormatter : public CLI::FormatterBase {
 public:
  std::string make_help(const CLI::App* app, std::string name, CLI::AppFormatMode mode) const override;
};

// The help screen of `app`, newline-terminated.
std::string help_text(const CLI::App& app);

// "kelvane profile [OPTIONS] <MODEL>": the program and command names, then
// what the command takes.
std::string usage_line(const CLI::App& app);

// How error messages name an argument: "--ctx <CTX>", "--deep", "<MODEL>".
std::string argument_name(const CLI::Option& option);

}  // namespace kelvane::cli
