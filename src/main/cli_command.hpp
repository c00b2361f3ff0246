#pragma once
// The command-line definition as plain tables: the program's about text, the
// global --ollama option, the four commands and the help command, with their
// value names, defaults and help texts. The parser (cli.cpp) and the help
// screens (cli_help.cpp) are both driven by these tables alone.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvane::cli {

inline constexpr std::string_view k_default_ollama = "http://127.0.0.1:11434";
inline constexpr std::uint32_t k_default_gen_tokens = 48;
inline constexpr std::uint16_t k_default_port = 8770;

// What an option's value is read as. A flag takes no value.
enum class ValueKind { Flag, Text, U32, U16 };

struct OptionDef {
  std::string_view name;        // "--ctx"
  std::string_view value_name;  // "CTX"; empty for a flag
  ValueKind kind = ValueKind::Text;
  // A list option may be given any number of times; each value is split at
  // "," and the pieces accumulate in order. Any other option, and a flag,
  // may be given once.
  bool list = false;
  std::string default_text;  // shown in the help; empty when there is none
  std::string_view help;
};

struct PositionalDef {
  std::string_view value_name;  // "MODEL"
  std::string_view help;
  bool required = true;  // a required one takes exactly one word
  bool many = false;     // an optional one may take any number of words
};

struct CommandDef {
  std::string name;  // the program's file name for the top level
  std::string_view about;
  std::optional<PositionalDef> positional;
  // In the order the help lists them. Every command also takes -h/--help,
  // which is not in this table.
  std::vector<OptionDef> options;
  std::vector<CommandDef> commands;  // the top level's commands, in help order
};

// The definition with the program named `bin_name` in its usage lines.
CommandDef cli_command(std::string bin_name = "kelvane");

}  // namespace kelvane::cli
