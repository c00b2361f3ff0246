#include "main/cli.hpp"

#include <fmt/format.h>

#include <exception>
#include <limits>

#include "main/cli_command.hpp"
#include "main/cli_help.hpp"
#include "platform/console.hpp"

namespace kelvane::cli {
namespace {

// CLI11 reads "--name=" as "--name" and then takes the next argument as the
// value, and it does not tell a value typed after "=" from one taken from
// the next argument. So every "--name=value" argument is handed over with
// this marker appended (an empty value then is a value like any other), and
// the marker is cut off every text read back. It starts with a NUL, which no
// process argument can hold, so it never meets a typed text.
const std::string k_attached{"\0attached", 9};

std::string with_marker(const std::string& arg) {
  const bool attached_value = arg.size() > 2 && arg.compare(0, 2, "--") == 0 && arg.find('=') != std::string::npos;
  return attached_value ? arg + k_attached : arg;
}

bool is_attached(const std::string& raw) { return raw.find('\0') != std::string::npos; }

std::string restore(const std::string& raw) { return raw.substr(0, raw.find('\0')); }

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
  const CLI::App* app;  // whose usage line goes with the message
  std::string message;
};

CliExit usage_exit(const UsageError& e) {
  return CliExit{2, false,
                 fmt::format("error: {}\n\nUsage: {}\n\nFor more information, try '--help'.\n", e.message,
                             usage_line(*e.app))};
}

CliExit help_exit(const CLI::App& app) { return CliExit{0, true, help_text(app)}; }

// The chain of matched applications: the top level, then its command.
std::vector<const CLI::App*> matched_chain(const CLI::App& top) {
  std::vector<const CLI::App*> chain{&top};
  while (!chain.back()->get_subcommands().empty()) chain.push_back(chain.back()->get_subcommands().front());
  return chain;
}

std::vector<std::string> values_of(const CLI::Option& option) {
  std::vector<std::string> out;
  for (const std::string& v : option.results()) out.push_back(restore(v));
  return out;
}

// ---- Translating CLI11's errors -------------------------------------------

UsageError missing_command(const CLI::App& top) {
  std::string names;
  for (const CLI::App* sub : top.get_subcommands([](const CLI::App*) { return true; })) {
    names += (names.empty() ? "" : ", ") + sub->get_name();
  }
  return {&top, fmt::format("'{}' requires a subcommand but one was not provided\n  [subcommands: {}]", top.get_name(),
                            names)};
}

UsageError missing_arguments(const CLI::App& app) {
  std::string list;
  for (const CLI::Option* o : app.get_options([](const CLI::Option* o) { return o->get_required(); })) {
    if (o->count() == 0) list += "\n  " + argument_name(*o);
  }
  return {&app, "the following required arguments were not provided:" + list};
}

std::size_t position_of(const std::vector<std::string>& args, const std::string& text) {
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i] == text) return i;
  }
  return args.size();
}

std::optional<UsageError> stray_argument(const std::vector<const CLI::App*>& chain,
                                         const std::vector<std::string>& args) {
  for (const CLI::App* app : chain) {
    for (const std::string& arg : app->remaining(false)) {
      if (arg == "--") continue;
      const std::string text = restore(arg);
      // A stray word before the command can only have been meant as the
      // command. CLI11 also hands the words after a command's "--" back to
      // the top level; those belong to the command.
      const bool before_command =
          chain.size() == 1 || position_of(args, text) < position_of(args, chain[1]->get_name());
      if (app == chain.front() && before_command && (text.empty() || text.front() != '-')) {
        return UsageError{app, fmt::format("unrecognized subcommand '{}'", text)};
      }
      return UsageError{before_command ? app : chain.back(), fmt::format("unexpected argument '{}' found", text)};
    }
  }
  return std::nullopt;
}

// CLI11 runs out of arguments only while an option still waits for its
// value, so the option is the last argument.
UsageError missing_value(const std::vector<const CLI::App*>& chain, const std::vector<std::string>& args) {
  std::string name = args.back();
  name = name.substr(0, name.find('='));
  const CLI::App* app = chain.back();
  if (const CLI::Option* option = app->get_option_no_throw(name)) {
    return {app, fmt::format("a value is required for '{}' but none was supplied", argument_name(*option))};
  }
  return {app, fmt::format("a value is required for '{}' but none was supplied", name)};
}

CliExit translate(const CLI::App& top, const CLI::ParseError& error, const std::vector<std::string>& args) {
  const auto chain = matched_chain(top);
  if (dynamic_cast<const CLI::CallForHelp*>(&error) != nullptr) return help_exit(*chain.back());
  // CLI11 checks for missing arguments before it looks at stray ones; the
  // stray argument is what the user got wrong first.
  if (auto stray = stray_argument(chain, args)) return usage_exit(*stray);
  if (dynamic_cast<const CLI::RequiredError*>(&error) != nullptr) {
    return usage_exit(chain.size() == 1 ? missing_command(top) : missing_arguments(*chain.back()));
  }
  if (dynamic_cast<const CLI::ArgumentMismatch*>(&error) != nullptr) return usage_exit(missing_value(chain, args));
  return usage_exit({chain.back(), error.what()});
}

// ---- Reading the matched values -------------------------------------------

// Rust-style integer reading, as the parser we follow does it: decimal digits
// only, within the type's range.
template <class T>
std::variant<T, UsageError> read_number(const CLI::App& app, const CLI::Option& option, const std::string& text) {
  const auto invalid = [&](const std::string& why) -> UsageError {
    return {&app, fmt::format("invalid value '{}' for '{}': {}", text, argument_name(option), why)};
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
std::vector<std::string> split_values(const std::vector<std::string>& occurrences) {
  std::vector<std::string> out;
  for (const std::string& text : occurrences) {
    std::size_t start = 0;
    for (;;) {
      const std::size_t comma = text.find(',', start);
      out.push_back(text.substr(start, comma - start));
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  }
  return out;
}

bool repeatable(const CLI::Option& option) {
  const std::string name = option.get_name();
  return name == "--ctx" || name == "--kv-types";
}

// CLI11 takes the next argument as an option's value whatever it looks like;
// one that looks like an option ("--emit --deep") means the value was left
// out. A value that starts with "-" can still be given after "=".
std::optional<UsageError> value_missing(const CLI::App& app) {
  for (const CLI::Option* option : app.get_options([](const CLI::Option* o) { return !o->get_positional(); })) {
    if (option->get_items_expected_max() == 0) continue;
    for (const std::string& raw : option->results()) {
      if (raw.size() > 1 && raw.front() == '-' && !is_attached(raw)) {
        return UsageError{&app,
                          fmt::format("a value is required for '{}' but none was supplied", argument_name(*option))};
      }
    }
  }
  return std::nullopt;
}

// Options that take one value, and --deep, may be given once; --ollama once
// in all, on whichever side of the command.
std::optional<UsageError> check_occurrences(const std::vector<const CLI::App*>& chain) {
  std::size_t ollama_count = 0;
  for (const CLI::App* app : chain) {
    for (const CLI::Option* option : app->get_options([](const CLI::Option* o) { return !o->get_positional(); })) {
      if (option == app->get_help_ptr() || repeatable(*option)) continue;
      const std::size_t count = option->count();
      const bool is_ollama = option->get_name() == "--ollama";
      if (is_ollama) ollama_count += count;
      if (count > 1 || (is_ollama && ollama_count > 1)) {
        return UsageError{chain.back(),
                          fmt::format("the argument '{}' cannot be used multiple times", argument_name(*option))};
      }
      if (!option->get_items_expected_max() && count == 1 && option->results().front() != k_flag_seen) {
        return UsageError{app, fmt::format("unexpected value '{}' for '{}' found; no more were expected",
                                           restore(option->results().front()), argument_name(*option))};
      }
    }
    if (auto e = value_missing(*app)) return e;
  }
  return std::nullopt;
}

// "help", "help <command>": the help of the named command, or of the top level.
CliExit help_command(const CLI::App& top, const CLI::App& help) {
  const std::vector<std::string> names = values_of(*help.get_option("COMMAND"));
  const CLI::App* target = &top;
  for (const std::string& name : names) {
    const CLI::App* next = nullptr;
    for (const CLI::App* sub : target->get_subcommands([](const CLI::App*) { return true; })) {
      if (sub->get_name() == name) next = sub;
    }
    if (next == nullptr) return usage_exit({&help, fmt::format("unrecognized subcommand '{}'", name)});
    target = next;
  }
  return help_exit(*target);
}

std::string ollama_text(const std::vector<const CLI::App*>& chain) {
  for (const CLI::App* app : chain) {
    const CLI::Option* option = app->get_option_no_throw("--ollama");
    if (option != nullptr && option->count() > 0) return values_of(*option).front();
  }
  return std::string(k_default_ollama);
}

// The value of an option given at most once, if given.
std::optional<std::string> single(const CLI::App& app, const std::string& name) {
  const CLI::Option* option = app.get_option(name);
  if (option->count() == 0) return std::nullopt;
  return values_of(*option).front();
}

template <class T>
std::variant<std::optional<T>, UsageError> optional_number(const CLI::App& app, const std::string& name) {
  const std::optional<std::string> text = single(app, name);
  if (!text) return std::optional<T>{};
  auto number = read_number<T>(app, *app.get_option(name), *text);
  if (auto* e = std::get_if<UsageError>(&number)) return *e;
  return std::optional<T>{std::get<T>(number)};
}

std::variant<Commands, UsageError> read_profile(const CLI::App& app) {
  Profile profile;
  profile.model = values_of(*app.get_option("MODEL")).front();
  const CLI::Option& ctx = *app.get_option("--ctx");
  if (ctx.count() > 0) {
    profile.ctx.emplace();
    for (const std::string& item : split_values(values_of(ctx))) {
      auto number = read_number<std::uint32_t>(app, ctx, item);
      if (auto* e = std::get_if<UsageError>(&number)) return *e;
      profile.ctx->push_back(std::get<std::uint32_t>(number));
    }
  }
  auto gen_tokens = optional_number<std::uint32_t>(app, "--gen-tokens");
  if (auto* e = std::get_if<UsageError>(&gen_tokens)) return *e;
  profile.gen_tokens = std::get<0>(gen_tokens).value_or(k_default_gen_tokens);
  profile.emit = single(app, "--emit");
  profile.deep = app.get_option("--deep")->count() > 0;
  const CLI::Option& kv_types = *app.get_option("--kv-types");
  profile.kv_types = split_values(kv_types.count() > 0 ? values_of(kv_types)
                                                       : std::vector<std::string>{std::string(k_default_kv_types)});
  return Commands{std::move(profile)};
}

std::variant<Commands, UsageError> read_apply(const CLI::App& app) {
  Apply apply;
  apply.model = values_of(*app.get_option("MODEL")).front();
  auto num_ctx = optional_number<std::uint32_t>(app, "--num-ctx");
  if (auto* e = std::get_if<UsageError>(&num_ctx)) return *e;
  apply.num_ctx = std::get<0>(num_ctx);
  apply.kv_type = single(app, "--kv-type");
  return Commands{std::move(apply)};
}

std::variant<Commands, UsageError> read_serve(const CLI::App& app) {
  auto port = optional_number<std::uint16_t>(app, "--port");
  if (auto* e = std::get_if<UsageError>(&port)) return *e;
  return Commands{Serve{std::get<0>(port).value_or(k_default_port)}};
}

std::variant<Cli, CliExit> read_matches(const CLI::App& top) {
  const auto chain = matched_chain(top);
  if (auto e = check_occurrences(chain)) return usage_exit(*e);
  const CLI::App& command = *chain.back();
  const std::string& name = command.get_name();
  if (name == "help") return help_command(top, command);

  std::variant<Commands, UsageError> read = UsageError{&top, ""};
  if (chain.size() == 1) {
    read = UsageError{&top, "a subcommand is required but one was not provided"};
  } else if (name == "profile") {
    read = read_profile(command);
  } else if (name == "list") {
    read = Commands{List{}};
  } else if (name == "apply") {
    read = read_apply(command);
  } else if (name == "serve") {
    read = read_serve(command);
  } else {
    read = UsageError{&top, fmt::format("the subcommand '{}' wasn't recognized", name)};
  }
  if (auto* e = std::get_if<UsageError>(&read)) return usage_exit(*e);
  return Cli{ollama_text(chain), std::get<Commands>(std::move(read))};
}

}  // namespace

std::variant<Cli, CliExit> cli_try_parse(std::vector<std::string> args) {
  std::unique_ptr<CLI::App> top = cli_command(program_name(args));
  if (args.size() <= 1) return CliExit{2, false, help_text(*top)};

  // CLI11 takes the arguments after the program name, last one first.
  std::vector<std::string> reversed;
  for (auto it = args.rbegin(); it + 1 != args.rend(); ++it) {
    reversed.push_back(with_marker(*it));
  }
  try {
    top->parse(reversed);
  } catch (const CLI::ParseError& error) {
    return translate(*top, error, args);
  } catch (const std::exception& error) {
    return usage_exit({top.get(), error.what()});
  }
  return read_matches(*top);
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
