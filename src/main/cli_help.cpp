#include "main/cli_help.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "base/text.hpp"

namespace kelvane::cli {
namespace {

struct Row {
  std::string left;
  std::string right;
};

void append_rows(std::string& out, const std::vector<Row>& rows, std::size_t width) {
  for (const Row& row : rows) {
    out += "  " + (row.right.empty() ? row.left : pad_right(row.left, width) + "  " + row.right) + "\n";
  }
}

std::size_t widest(const std::vector<Row>& rows) {
  std::size_t width = 0;
  for (const Row& row : rows) width = std::max(width, char_count(row.left));
  return width;
}

// The help text of an option, with its default when it takes a value.
std::string option_help(const OptionDef& option) {
  std::string text(option.help);
  if (option.kind != ValueKind::Flag && !option.default_text.empty()) {
    if (!text.empty()) text += ' ';
    text += "[default: " + option.default_text + "]";
  }
  return text;
}

}  // namespace

std::string argument_name(const OptionDef& option) {
  if (option.kind == ValueKind::Flag) return std::string(option.name);
  return fmt::format("{} <{}>", option.name, option.value_name);
}

// "<MODEL>" for a required positional, "[COMMAND]..." for an optional list.
std::string argument_name(const PositionalDef& positional) {
  if (positional.required) return fmt::format("<{}>", positional.value_name);
  return fmt::format("[{}]{}", positional.value_name, positional.many ? "..." : "");
}

std::string usage_line(const CommandDef& top, const CommandDef& command) {
  std::string out = &command == &top ? top.name : top.name + " " + command.name;
  out += " [OPTIONS]";  // every command takes -h/--help at least
  if (command.positional) {
    out += ' ';
    out += argument_name(*command.positional);
  }
  if (!command.commands.empty()) out += " <COMMAND>";
  return out;
}

std::string help_text(const CommandDef& top, const CommandDef& command) {
  std::string out;
  if (!command.about.empty()) out += std::string(command.about) + "\n\n";
  out += "Usage: " + usage_line(top, command) + "\n";

  if (!command.commands.empty()) {
    std::vector<Row> rows;
    for (const CommandDef& sub : command.commands) rows.push_back({sub.name, std::string(sub.about)});
    out += "\nCommands:\n";
    append_rows(out, rows, widest(rows));
  }

  // Arguments and options share one column for their help texts; long names
  // start in the column after the room of a short one ("-h, ").
  std::vector<Row> arguments, options;
  if (command.positional) {
    arguments.push_back({argument_name(*command.positional), std::string(command.positional->help)});
  }
  for (const OptionId id : command.options) {
    const OptionDef& option = option_def(id);
    options.push_back({fmt::format("    {}", argument_name(option)), option_help(option)});
  }
  options.push_back({"-h, --help", "Print help"});
  const std::size_t width = std::max(widest(arguments), widest(options));
  if (!arguments.empty()) {
    out += "\nArguments:\n";
    append_rows(out, arguments, width);
  }
  out += "\nOptions:\n";
  append_rows(out, options, width);
  return out;
}

}  // namespace kelvane::cli
