#include "main/cli.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <utility>

#include "deep/deep.hpp"
#include "main/cli_command.hpp"
#include "main/cli_help.hpp"
#include "platform/console.hpp"

namespace kelvane::cli {
namespace {

// The file name of the program argument, as the usage lines show it.
std::string program_name(const std::vector<std::string>& args) {
  if (args.empty()) return "kelvane";
  std::string path = args.front();
  while (!path.empty() && (path.back() == '/' || path.back() == '\\')) path.pop_back();
  const std::size_t cut = path.find_last_of("/\\");
  std::string name = cut == std::string::npos ? path : path.substr(cut + 1);
  if (name.empty() || name == "." || name == "..") return "kelvane";
  return name;
}

struct UsageError {
  const CommandDef* command;  // whose usage line goes with the message
  std::string message;
};

CliExit usage_exit(const CommandDef& top, const UsageError& e) {
  return CliExit{2, false,
                 fmt::format("error: {}\n\nUsage: {}\n\nFor more information, try '--help'.\n", e.message,
                             usage_line(top, *e.command))};
}

CliExit help_exit(const CommandDef& top, const CommandDef& command) {
  return CliExit{0, true, help_text(top, command)};
}

// ---- Matching the arguments against the tables ------------------------------

// Whether `c` may begin an option's name. "--!x", "- x" and "---x" are
// ordinary words.
bool name_start(char c) { return c != '-' && c != '!' && c != ' ' && c != '\n'; }

bool is_long_option(const std::string& arg) {
  return arg.size() > 2 && arg.compare(0, 2, "--") == 0 && name_start(arg[2]);
}

// "-x". No option has a short name but -h, and none a digit, so "-1" is an
// ordinary word (a model tag may look like a negative number).
bool is_short_option(const std::string& arg) {
  return arg.size() > 1 && arg[0] == '-' && name_start(arg[1]) && !(arg[1] >= '0' && arg[1] <= '9');
}

// A value taken from the next argument that looks like this was most likely
// left out ("--emit --deep"). A value that starts with "-" can still be
// given after "=".
bool looks_like_option(const std::string& value) { return value.size() > 1 && value.front() == '-'; }

// One occurrence of an option.
struct Given {
  std::string value;           // as typed; for a flag, what followed "=" if anything
  bool attached = false;       // typed after "="
  bool looks_missing = false;  // taken from the next argument, which looks like an option
};

// What was matched on one level: the top level, or the command.
struct Level {
  const CommandDef* def = nullptr;
  std::vector<std::vector<Given>> given;  // per entry of def->options
  std::vector<std::string> words;         // the positional values

  explicit Level(const CommandDef& d) : def(&d), given(d.options.size()) {}

  std::optional<std::size_t> option_index(std::string_view name) const {
    for (std::size_t i = 0; i < def->options.size(); ++i) {
      if (def->options[i].name == name) return i;
    }
    return std::nullopt;
  }
  const std::vector<Given>& given_of(std::string_view name) const { return given[*option_index(name)]; }
};

struct Matched {
  Level top;
  std::optional<Level> command;
  bool help = false;                    // -h or --help anywhere
  std::optional<UsageError> stray;      // the first argument that fits nowhere
  std::optional<UsageError> cut_short;  // the last argument is an option still waiting for its value

  Level& current() { return command ? *command : top; }
};

std::string value_required(const OptionDef& option) {
  return fmt::format("a value is required for '{}' but none was supplied", argument_name(option));
}

void note_stray(Matched& m, const std::string& arg) {
  if (m.stray) return;
  if (m.command) {
    m.stray = UsageError{m.command->def, fmt::format("unexpected argument '{}' found", arg)};
  } else if (arg.empty() || arg.front() != '-') {
    // A word before any command can only have been meant as the command.
    m.stray = UsageError{m.top.def, fmt::format("unrecognized subcommand '{}'", arg)};
  } else {
    m.stray = UsageError{m.top.def, fmt::format("unexpected argument '{}' found", arg)};
  }
}

// One pass over the arguments after the program name. Only an option left
// waiting for its value at the very end stops it; every other fault is noted
// and settled afterwards, so that a help request anywhere still wins.
Matched match(const CommandDef& top, const std::vector<std::string>& args) {
  Matched m{Level(top), std::nullopt, false, std::nullopt, std::nullopt};
  bool words_only = false;  // after "--"
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    Level& level = m.current();
    if (!words_only && arg == "--") {
      words_only = true;
    } else if (!words_only && is_long_option(arg)) {
      const std::size_t eq = arg.find('=');
      const std::string name = arg.substr(0, eq);
      const std::optional<std::size_t> index = level.option_index(name);
      if (name == "--help") {
        m.help = true;
      } else if (!index) {
        note_stray(m, arg);
      } else if (eq != std::string::npos) {
        level.given[*index].push_back({arg.substr(eq + 1), true, false});
      } else if (level.def->options[*index].kind == ValueKind::Flag) {
        level.given[*index].push_back({});
      } else if (i + 1 < args.size()) {
        const std::string& value = args[++i];
        level.given[*index].push_back({value, false, looks_like_option(value)});
      } else {
        m.cut_short = UsageError{level.def, value_required(level.def->options[*index])};
        break;
      }
    } else if (!words_only && is_short_option(arg)) {
      // -h may have more letters glued on; it is a help request all the same.
      if (arg[1] == 'h') {
        m.help = true;
      } else {
        note_stray(m, arg);
      }
    } else {
      const std::vector<CommandDef>& commands = level.def->commands;
      const auto sub =
          std::find_if(commands.begin(), commands.end(), [&](const CommandDef& c) { return c.name == arg; });
      const std::optional<PositionalDef>& positional = level.def->positional;
      if (!m.command && !words_only && sub != commands.end()) {
        m.command.emplace(*sub);
      } else if (positional && (positional->many || level.words.empty())) {
        level.words.push_back(arg);
      } else {
        note_stray(m, arg);
      }
    }
  }
  return m;
}

// ---- Checking what was matched ----------------------------------------------

// Options that take one value, and flags, may be given once; --ollama once in
// all, on whichever side of the command. A flag takes no value, not even
// after "=". Then every value taken from the next argument must not look
// like an option. The top level is checked before the command.
std::optional<UsageError> check_occurrences(const Matched& m) {
  const CommandDef& command = *m.command->def;
  std::size_t ollama_count = 0;
  for (const Level* level : {&m.top, &*m.command}) {
    const std::vector<OptionDef>& options = level->def->options;
    for (std::size_t i = 0; i < options.size(); ++i) {
      const OptionDef& option = options[i];
      const std::vector<Given>& given = level->given[i];
      if (option.list) continue;
      std::size_t count = given.size();
      if (option.name == "--ollama") count = ollama_count += count;
      if (count > 1) {
        return UsageError{&command,
                          fmt::format("the argument '{}' cannot be used multiple times", argument_name(option))};
      }
      if (option.kind == ValueKind::Flag && given.size() == 1 && given.front().attached) {
        return UsageError{level->def, fmt::format("unexpected value '{}' for '{}' found; no more were expected",
                                                  given.front().value, argument_name(option))};
      }
    }
    for (std::size_t i = 0; i < options.size(); ++i) {
      for (const Given& given : level->given[i]) {
        if (given.looks_missing) return UsageError{level->def, value_required(options[i])};
      }
    }
  }
  return std::nullopt;
}

// "help", "help <command>": the help of the named command, or of the top level.
CliExit help_command(const CommandDef& top, const Level& help) {
  const CommandDef* target = &top;
  for (const std::string& name : help.words) {
    const CommandDef* next = nullptr;
    for (const CommandDef& sub : target->commands) {
      if (sub.name == name) next = &sub;
    }
    if (next == nullptr) return usage_exit(top, {help.def, fmt::format("unrecognized subcommand '{}'", name)});
    target = next;
  }
  return help_exit(top, *target);
}

// ---- Reading the values -------------------------------------------------------

// Decimal digits only (no sign, no blanks), within the type's range.
template <class T>
std::variant<T, UsageError> read_number(const Level& level, std::string_view name, const std::string& text) {
  const auto invalid = [&](const std::string& why) -> UsageError {
    return {level.def, fmt::format("invalid value '{}' for '{}': {}", text,
                                   argument_name(level.def->options[*level.option_index(name)]), why)};
  };
  if (text.empty()) return invalid("cannot parse integer from empty string");
  std::uint64_t value = 0;
  bool too_large = false;
  for (char c : text) {
    if (c < '0' || c > '9') return invalid("invalid digit found in string");
    if (!too_large) {
      value = value * 10 + static_cast<std::uint64_t>(c - '0');
      too_large = value > std::numeric_limits<T>::max();
    }
  }
  if (too_large) return invalid(fmt::format("{} is not in 0..={}", text, std::numeric_limits<T>::max()));
  return static_cast<T>(value);
}

// Splits at every ",", keeping empty items (they are then refused as numbers
// or passed on as texts, like any typed value).
void split_into(std::vector<std::string>& out, const std::string& text) {
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = text.find(',', start);
    out.push_back(text.substr(start, comma - start));
    if (comma == std::string::npos) return;
    start = comma + 1;
  }
}

std::vector<std::string> list_values(const Level& level, std::string_view name) {
  std::vector<std::string> out;
  for (const Given& given : level.given_of(name)) split_into(out, given.value);
  return out;
}

// The value of an option given at most once, if given.
std::optional<std::string> single(const Level& level, std::string_view name) {
  const std::vector<Given>& given = level.given_of(name);
  if (given.empty()) return std::nullopt;
  return given.front().value;
}

template <class T>
std::variant<std::optional<T>, UsageError> optional_number(const Level& level, std::string_view name) {
  const std::optional<std::string> text = single(level, name);
  if (!text) return std::optional<T>{};
  auto number = read_number<T>(level, name, *text);
  if (auto* e = std::get_if<UsageError>(&number)) return *e;
  return std::optional<T>{std::get<T>(number)};
}

std::variant<Commands, UsageError> read_profile(const Level& level) {
  Profile profile;
  profile.model = level.words.front();
  if (!level.given_of("--ctx").empty()) {
    profile.ctx.emplace();
    for (const std::string& item : list_values(level, "--ctx")) {
      auto number = read_number<std::uint32_t>(level, "--ctx", item);
      if (auto* e = std::get_if<UsageError>(&number)) return *e;
      profile.ctx->push_back(std::get<std::uint32_t>(number));
    }
  }
  auto gen_tokens = optional_number<std::uint32_t>(level, "--gen-tokens");
  if (auto* e = std::get_if<UsageError>(&gen_tokens)) return *e;
  profile.gen_tokens = std::get<0>(gen_tokens).value_or(k_default_gen_tokens);
  profile.emit = single(level, "--emit");
  profile.deep = !level.given_of("--deep").empty();
  if (level.given_of("--kv-types").empty()) {
    profile.kv_types = deep::default_kv_types();
  } else {
    profile.kv_types = list_values(level, "--kv-types");
  }
  return Commands{std::move(profile)};
}

std::variant<Commands, UsageError> read_apply(const Level& level) {
  Apply apply;
  apply.model = level.words.front();
  auto num_ctx = optional_number<std::uint32_t>(level, "--num-ctx");
  if (auto* e = std::get_if<UsageError>(&num_ctx)) return *e;
  apply.num_ctx = std::get<0>(num_ctx);
  apply.kv_type = single(level, "--kv-type");
  return Commands{std::move(apply)};
}

std::variant<Commands, UsageError> read_serve(const Level& level) {
  auto port = optional_number<std::uint16_t>(level, "--port");
  if (auto* e = std::get_if<UsageError>(&port)) return *e;
  return Commands{Serve{std::get<0>(port).value_or(k_default_port)}};
}

std::string ollama_text(const Matched& m) {
  for (const Level* level : {&m.top, &*m.command}) {
    if (const std::optional<std::size_t> index = level->option_index("--ollama")) {
      if (!level->given[*index].empty()) return level->given[*index].front().value;
    }
  }
  return std::string(k_default_ollama);
}

// Settles what was matched, first fault first: an option cut short at the
// end (after a stray argument, which the user got wrong first), a help
// request, a stray argument, a missing command or MODEL, the occurrence
// rules, and last the values themselves.
std::variant<Cli, CliExit> settle(const CommandDef& top, const Matched& m) {
  if (m.cut_short) return usage_exit(top, m.stray ? *m.stray : *m.cut_short);
  if (m.help) return help_exit(top, m.command ? *m.command->def : top);
  if (m.stray) return usage_exit(top, *m.stray);
  if (!m.command) {
    std::string names;
    for (const CommandDef& sub : top.commands) names += (names.empty() ? "" : ", ") + sub.name;
    return usage_exit(
        top, {&top, fmt::format("'{}' requires a subcommand but one was not provided\n  [subcommands: {}]", top.name,
                                names)});
  }
  const Level& command = *m.command;
  const std::optional<PositionalDef>& positional = command.def->positional;
  if (positional && positional->required && command.words.empty()) {
    return usage_exit(
        top, {command.def, "the following required arguments were not provided:\n  " + argument_name(*positional)});
  }
  if (auto e = check_occurrences(m)) return usage_exit(top, *e);

  const std::string& name = command.def->name;
  if (name == "help") return help_command(top, command);
  std::variant<Commands, UsageError> read = Commands{List{}};
  if (name == "profile") {
    read = read_profile(command);
  } else if (name == "apply") {
    read = read_apply(command);
  } else if (name == "serve") {
    read = read_serve(command);
  }
  if (auto* e = std::get_if<UsageError>(&read)) return usage_exit(top, *e);
  return Cli{ollama_text(m), std::get<Commands>(std::move(read))};
}

}  // namespace

std::variant<Cli, CliExit> cli_try_parse(std::vector<std::string> args) {
  const CommandDef top = cli_command(program_name(args));
  if (args.size() <= 1) return CliExit{2, false, help_text(top, top)};
  return settle(top, match(top, args));
}

Cli cli_parse(std::vector<std::string> args) {
  std::variant<Cli, CliExit> parsed = cli_try_parse(std::move(args));
  if (auto* cli = std::get_if<Cli>(&parsed)) return std::move(*cli);
  const CliExit& exit = std::get<CliExit>(parsed);
  if (exit.to_stdout) {
    platform::out(exit.text);
  } else {
    platform::err(exit.text);
  }
  platform::exit_process(exit.status);
}

}  // namespace kelvane::cli
