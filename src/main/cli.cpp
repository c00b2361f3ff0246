#include "main/cli.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <limits>
#include <utility>

#include "base/text.hpp"
#include "main/cli_command.hpp"
#include "main/cli_help.hpp"
#include "main/fatal.hpp"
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

// "--help" (with anything after "=") or "-h" (with more letters glued on,
// "-hv"): a help request wherever options are read.
bool is_help_request(const std::string& arg) {
  if (is_long_option(arg)) return arg.substr(0, arg.find('=')) == "--help";
  return is_short_option(arg) && arg[1] == 'h';
}

// One occurrence of an option.
struct Given {
  std::string value;           // as typed; for a flag, what followed "=" if anything
  bool attached = false;       // typed after "="
  bool looks_missing = false;  // taken from the next argument, which looks like an option
};

// What was matched on one level: the top level, or the command.
struct Level {
  const CommandDef* def = nullptr;
  // By OptionId. Only the options that def declares are ever given; any
  // other reads as not given.
  std::array<std::vector<Given>, k_option_count> given;
  std::vector<std::string> words;  // the positional values

  explicit Level(const CommandDef& d) : def(&d) {}

  // The declared option of that name, if any.
  std::optional<OptionId> option_named(std::string_view name) const {
    for (const OptionId id : def->options) {
      if (option_def(id).name == name) return id;
    }
    return std::nullopt;
  }
  const std::vector<Given>& given_of(OptionId id) const { return given[static_cast<std::size_t>(id)]; }
  std::vector<Given>& given_of(OptionId id) { return given[static_cast<std::size_t>(id)]; }
};

struct Matched {
  Level top;
  std::optional<Level> command;
  // The first -h or --help, anywhere: whose help it asks for is the command
  // named before it, or the top level.
  const CommandDef* help = nullptr;
  std::optional<UsageError> not_utf8;   // the first argument that is not valid UTF-8
  std::optional<UsageError> stray;      // the first argument that fits nowhere
  std::optional<UsageError> cut_short;  // the last argument is an option still waiting for its value

  Level& current() { return command ? *command : top; }
};

std::string value_required(const OptionDef& option) {
  return fmt::format("a value is required for '{}' but none was supplied", argument_name(option));
}

// An argument that is not valid UTF-8, named whole; `at` is the level it
// was read on.
void note_not_utf8(Matched& m, const CommandDef& at, const std::string& arg) {
  if (m.not_utf8 || is_valid_utf8(arg)) return;
  m.not_utf8 = UsageError{&at, fmt::format("argument '{}' is not valid UTF-8", escape_controls_and_bytes(arg))};
}

// A value that is not valid UTF-8, named with what it was given to.
void note_not_utf8(Matched& m, const CommandDef& at, const std::string& value, const std::string& given_to) {
  if (m.not_utf8 || is_valid_utf8(value)) return;
  m.not_utf8 = UsageError{
      &at, fmt::format("invalid value '{}' for '{}': not valid UTF-8", escape_controls_and_bytes(value), given_to)};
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
  Matched m{Level(top), std::nullopt, nullptr, std::nullopt, std::nullopt, std::nullopt};
  bool words_only = false;  // after "--"
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    Level& level = m.current();
    if (!words_only && arg == "--") {
      words_only = true;
    } else if (!words_only && is_help_request(arg)) {
      if (m.help == nullptr) m.help = level.def;
    } else if (!words_only && is_long_option(arg)) {
      const std::size_t eq = arg.find('=');
      const std::optional<OptionId> id = level.option_named(arg.substr(0, eq));
      if (!id) {
        note_stray(m, arg);
        note_not_utf8(m, *level.def, arg);
      } else if (eq != std::string::npos) {
        level.given_of(*id).push_back({arg.substr(eq + 1), true, false});
        if (option_def(*id).kind == ValueKind::Flag) {
          note_not_utf8(m, *level.def, arg);
        } else {
          note_not_utf8(m, *level.def, arg.substr(eq + 1), argument_name(option_def(*id)));
        }
      } else if (option_def(*id).kind == ValueKind::Flag) {
        level.given_of(*id).push_back({});
      } else if (i + 1 < args.size() && is_help_request(args[i + 1])) {
        // Never taken as the value: the help request is read next, and wins.
        level.given_of(*id).push_back({"", false, true});
      } else if (i + 1 < args.size()) {
        const std::string& value = args[++i];
        level.given_of(*id).push_back({value, false, looks_like_option(value)});
        if (looks_like_option(value)) {
          note_not_utf8(m, *level.def, value);
        } else {
          note_not_utf8(m, *level.def, value, argument_name(option_def(*id)));
        }
      } else {
        m.cut_short = UsageError{level.def, value_required(option_def(*id))};
        break;
      }
    } else if (!words_only && is_short_option(arg)) {
      note_stray(m, arg);
      note_not_utf8(m, *level.def, arg);
    } else {
      const std::vector<CommandDef>& commands = level.def->commands;
      const auto sub =
          std::find_if(commands.begin(), commands.end(), [&](const CommandDef& c) { return c.name == arg; });
      const std::optional<PositionalDef>& positional = level.def->positional;
      if (!m.command && !words_only && sub != commands.end()) {
        m.command.emplace(*sub);
      } else if (positional && (positional->many || level.words.empty())) {
        level.words.push_back(arg);
        note_not_utf8(m, *level.def, arg, argument_name(*positional));
      } else {
        note_stray(m, arg);
        note_not_utf8(m, *level.def, arg);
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
    for (const OptionId id : level->def->options) {
      const OptionDef& option = option_def(id);
      const std::vector<Given>& given = level->given_of(id);
      if (option.list) continue;
      std::size_t count = given.size();
      if (id == OptionId::Ollama) count = ollama_count += count;
      if (count > 1) {
        return UsageError{&command,
                          fmt::format("the argument '{}' cannot be used multiple times", argument_name(option))};
      }
      if (option.kind == ValueKind::Flag && given.size() == 1 && given.front().attached) {
        return UsageError{level->def, fmt::format("unexpected value '{}' for '{}' found; no more were expected",
                                                  given.front().value, argument_name(option))};
      }
    }
    for (const OptionId id : level->def->options) {
      for (const Given& given : level->given_of(id)) {
        if (given.looks_missing) return UsageError{level->def, value_required(option_def(id))};
      }
    }
  }
  return std::nullopt;
}

// What the `help` command prints: "help" alone the top-level help, "help
// <command>" the help of the named command.
CliExit help_command_exit(const CommandDef& top, const Level& help) {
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

// Decimal digits only (no sign, no blanks), from the option's least value up
// to its type's largest.
template <class T>
std::variant<T, UsageError> read_number(const Level& level, OptionId id, const std::string& text) {
  const OptionDef& option = option_def(id);
  const auto invalid = [&](const std::string& why) -> UsageError {
    return {level.def, fmt::format("invalid value '{}' for '{}': {}", text, argument_name(option), why)};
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
  if (too_large || value < option.min) {
    return invalid(fmt::format("{} is not in {}..={}", text, option.min, std::numeric_limits<T>::max()));
  }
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

// The values of a list option, or of its default when it was not given (none
// when it has no default).
std::vector<std::string> list_values(const Level& level, OptionId id) {
  std::vector<std::string> out;
  const std::vector<Given>& given = level.given_of(id);
  const std::string& default_text = option_def(id).default_text;
  if (!given.empty()) {
    for (const Given& one : given) split_into(out, one.value);
  } else if (!default_text.empty()) {
    split_into(out, default_text);
  }
  return out;
}

// The value of an option given at most once, if given; else its default,
// if it has one.
std::optional<std::string> single(const Level& level, OptionId id) {
  const std::vector<Given>& given = level.given_of(id);
  if (!given.empty()) return given.front().value;
  const std::string& default_text = option_def(id).default_text;
  if (!default_text.empty()) return default_text;
  return std::nullopt;
}

template <class T>
std::variant<std::optional<T>, UsageError> optional_number(const Level& level, OptionId id) {
  const std::optional<std::string> text = single(level, id);
  if (!text) return std::optional<T>{};
  auto number = read_number<T>(level, id, *text);
  if (auto* e = std::get_if<UsageError>(&number)) return *e;
  return std::optional<T>{std::get<T>(number)};
}

// A number option with a default: always there.
template <class T>
std::variant<T, UsageError> number(const Level& level, OptionId id) {
  auto read = optional_number<T>(level, id);
  if (auto* e = std::get_if<UsageError>(&read)) return *e;
  return *std::get<std::optional<T>>(read);
}

std::variant<Commands, UsageError> read_profile(const Level& level) {
  Profile profile;
  profile.model = level.words.front();
  if (!level.given_of(OptionId::Ctx).empty()) {
    profile.ctx.emplace();
    for (const std::string& item : list_values(level, OptionId::Ctx)) {
      auto number = read_number<std::uint32_t>(level, OptionId::Ctx, item);
      if (auto* e = std::get_if<UsageError>(&number)) return *e;
      profile.ctx->push_back(std::get<std::uint32_t>(number));
    }
  }
  auto gen_tokens = number<std::uint32_t>(level, OptionId::GenTokens);
  if (auto* e = std::get_if<UsageError>(&gen_tokens)) return *e;
  profile.gen_tokens = std::get<std::uint32_t>(gen_tokens);
  profile.emit = single(level, OptionId::Emit);
  profile.deep = !level.given_of(OptionId::Deep).empty();
  profile.kv_types = list_values(level, OptionId::KvTypes);
  return Commands{std::move(profile)};
}

std::variant<Commands, UsageError> read_apply(const Level& level) {
  Apply apply;
  apply.model = level.words.front();
  auto num_ctx = optional_number<std::uint32_t>(level, OptionId::NumCtx);
  if (auto* e = std::get_if<UsageError>(&num_ctx)) return *e;
  apply.num_ctx = std::get<0>(num_ctx);
  apply.kv_type = single(level, OptionId::KvType);
  return Commands{std::move(apply)};
}

std::variant<Commands, UsageError> read_serve(const Level& level) {
  auto port = number<std::uint16_t>(level, OptionId::Port);
  if (auto* e = std::get_if<UsageError>(&port)) return *e;
  return Commands{Serve{std::get<std::uint16_t>(port)}};
}

// --ollama from whichever side of the command it was given on, else its
// default.
std::string ollama_text(const Matched& m) {
  for (const Level* level : {&m.top, &*m.command}) {
    const std::vector<Given>& given = level->given_of(OptionId::Ollama);
    if (!given.empty()) return given.front().value;
  }
  return option_def(OptionId::Ollama).default_text;
}

// Settles what was matched: a help request wins over every fault. Next comes
// an argument that is not valid UTF-8, since every other message would show
// it as it is. Then the first fault first: an option cut short at the end
// (after a stray argument, which the user got wrong first), a stray argument,
// a missing command or MODEL, the occurrence rules, and last the values
// themselves.
std::variant<Cli, CliExit> settle(const CommandDef& top, const Matched& m) {
  if (m.help != nullptr) return help_exit(top, *m.help);
  if (m.not_utf8) return usage_exit(top, *m.not_utf8);
  if (m.cut_short) return usage_exit(top, m.stray ? *m.stray : *m.cut_short);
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
  if (name == "help") return help_command_exit(top, command);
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
  throw ProcessEnd{exit.status};
}

}  // namespace kelvane::cli
