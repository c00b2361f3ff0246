#include "main/cli_help.hpp"

#include <algorithm>
#include <vector>

#include "base/text.hpp"

namespace kelvane::cli {
namespace {

bool takes_value(const CLI::Option& option) { return option.get_items_expected_max() > 0; }

bool is_help_flag(const CLI::App& app, const CLI::Option* option) { return option == app.get_help_ptr(); }

// "<MODEL>" for a required positional, "[COMMAND]..." for an optional list.
std::string positional_name(const CLI::Option& option) {
  const std::string& value = option.get_type_name();
  if (option.get_required()) return "<" + value + ">";
  return "[" + value + "]" + (option.get_items_expected_max() > 1 ? "..." : "");
}

// The left column of an option: "-h, --help", "      --ctx <CTX>" aligned
// so that every long name starts in the same column.
std::string option_column(const CLI::Option& option) {
  std::string out;
  const auto& shorts = option.get_snames();
  out += shorts.empty() ? "    " : "-" + shorts.front() + ", ";
  out += argument_name(option);
  return out;
}

std::string option_help(const CLI::Option& option) {
  std::string text = option.get_description();
  const std::string& fallback = option.get_default_str();
  if (takes_value(option) && !fallback.empty()) {
    if (!text.empty()) text += ' ';
    text += "[default: " + fallback + "]";
  }
  return text;
}

struct Row {
  std::string left;
  std::string right;
};

void append_rows(std::string& out, const std::vector<Row>& rows, std::size_t width) {
  for (const Row& row : rows) {
    std::string line = "  " + (row.right.empty() ? row.left : pad_right(row.left, width) + "  " + row.right);
    out += line + "\n";
  }
}

std::size_t widest(const std::vector<Row>& rows) {
  std::size_t width = 0;
  for (const Row& row : rows) width = std::max(width, char_count(row.left));
  return width;
}

std::vector<const CLI::App*> commands_of(const CLI::App& app) {
  std::vector<const CLI::App*> out;
  for (const CLI::App* sub : app.get_subcommands([](const CLI::App*) { return true; })) out.push_back(sub);
  return out;
}

}  // namespace

std::string argument_name(const CLI::Option& option) {
  if (option.get_positional()) return positional_name(option);
  std::string out = "--" + option.get_lnames().front();
  if (takes_value(option)) out += " <" + option.get_type_name() + ">";
  return out;
}

std::string usage_line(const CLI::App& app) {
  std::string out = app.get_name();
  for (const CLI::App* parent = app.get_parent(); parent != nullptr; parent = parent->get_parent()) {
    out = parent->get_name() + " " + out;
  }
  const auto options = app.get_options([](const CLI::Option* o) { return !o->get_positional(); });
  if (!options.empty()) out += " [OPTIONS]";
  for (const CLI::Option* positional : app.get_options([](const CLI::Option* o) { return o->get_positional(); })) {
    out += " " + positional_name(*positional);
  }
  if (!commands_of(app).empty()) out += " <COMMAND>";
  return out;
}

std::string HelpFormatter::make_help(const CLI::App* app, std::string, CLI::AppFormatMode) const {
  std::string out;
  if (!app->get_description().empty()) out += app->get_description() + "\n\n";
  out += "Usage: " + usage_line(*app) + "\n";

  const auto commands = commands_of(*app);
  if (!commands.empty()) {
    std::vector<Row> rows;
    for (const CLI::App* sub : commands) rows.push_back({sub->get_name(), sub->get_description()});
    out += "\nCommands:\n";
    append_rows(out, rows, widest(rows));
  }

  // Arguments and options share one column for their help texts.
  std::vector<Row> arguments, options;
  for (const CLI::Option* option : app->get_options()) {
    if (option->get_positional()) arguments.push_back({positional_name(*option), option->get_description()});
  }
  for (const CLI::Option* option : app->get_options()) {
    if (!option->get_positional() && !is_help_flag(*app, option)) {
      options.push_back({option_column(*option), option_help(*option)});
    }
  }
  if (const CLI::Option* help = app->get_help_ptr()) options.push_back({option_column(*help), help->get_description()});
  const std::size_t width = std::max(widest(arguments), widest(options));
  if (!arguments.empty()) {
    out += "\nArguments:\n";
    append_rows(out, arguments, width);
  }
  if (!options.empty()) {
    out += "\nOptions:\n";
    append_rows(out, options, width);
  }
  return out;
}

std::string help_text(const CLI::App& app) {
  return app.get_formatter()->make_help(&app, app.get_name(), CLI::AppFormatMode::Normal);
}

}  // namespace kelvane::cli
