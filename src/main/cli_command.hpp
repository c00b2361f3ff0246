#pragma once
// The command-line definition as plain tables: the program's about text, the
// global --ollama option, the four commands and the help command, with their
// value names, defaults and help texts. The parser (cli.cpp) and the help
// screens (cli_help.cpp) are both driven by these tables alone; every option
// is written once, in the option table, and named elsewhere by its OptionId.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvane::cli {

// Every option of every command. Code that reads a value names the option by
// this id, so a misspelt name does not compile.
enum class OptionId { Ollama, Ctx, GenTokens, Emit, Deep, KvTypes, NumCtx, KvType, Port };
inline constexpr std::size_t k_option_count = static_cast<std::size_t>(OptionId::Port) + 1;

// What an option's value is read as. A flag takes no value.
enum class ValueKind { Flag, Text, U32, U16 };

struct OptionDef {
  OptionId id = OptionId::Ollama;
  std::string_view name;        // "--ctx"
  std::string_view value_name;  // "CTX"; empty for a flag
  ValueKind kind = ValueKind::Text;
  // A list option may be given any number of times; each value is split at
  // "," and the pieces accumulate in order. Any other option, and a flag,
  // may be given once.
  bool list = false;
  // The least number a numeric option takes; its type bounds it above.
  std::uint32_t min = 0;
  // What an absent option reads as, exactly as if typed (a list default is
  // split like a typed value); shown in the help. Empty when there is none.
  std::string default_text;
  std::string_view help;
};

// The one table entry of `id`; built once, on first use.
const OptionDef& option_def(OptionId id);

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
  // which is not in this list.
  std::vector<OptionId> options;
  std::vector<CommandDef> commands;  // the top level's commands, in help order
};

// The definition with the program named `bin_name` in its usage lines.
CommandDef cli_command(std::string bin_name = "kelvane");

}  // namespace kelvane::cli
