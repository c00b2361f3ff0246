// The command line read in-process: values on the success paths, exact
// usage-error texts, and which requests end in help.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "main/cli.hpp"

namespace kelvane::cli {
namespace {

using Args = std::vector<std::string>;

// The base URL every command gets when --ollama is absent, the same default the help screens
// print.
const std::string k_ollama = "http://127.0.0.1:11434";

// The Profile that a bare `profile <model>` should produce: the given model and the default KV
// type list f16,q8_0, with every other field left at Profile's own initial values.
Profile profile_of(std::string model) {
  Profile p;
  p.model = std::move(model);
  p.kv_types = {"f16", "q8_0"};
  return p;
}

// cli_try_parse expects argv[0] first, as the process receives it, so each case adds the program
// name.
Args with_program(Args args) {
  args.insert(args.begin(), "kelvane");
  return args;
}

// Renders a parse result for failure messages. An exit shows its status, its stream and its text;
// a parsed command shows just "a Cli".
std::string show(const std::variant<Cli, CliExit>& parsed) {
  if (const auto* exit = std::get_if<CliExit>(&parsed)) {
    return "exit " + std::to_string(exit->status) + (exit->to_stdout ? " stdout\n" : " stderr\n") + exit->text;
  }
  return "a Cli";
}

struct ValueCase {
  const char* name;
  Args args;
  Cli expected;
};

Cli with_profile(Profile p) { return Cli{k_ollama, p}; }

// Each case lists the arguments after the program name and the exact Cli they must parse into. Cli
// is compared whole, so every field, defaults included, is pinned.
std::vector<ValueCase> value_cases() {
  std::vector<ValueCase> cases;
  cases.push_back({"list with the default base URL", {"list"}, Cli{k_ollama, List{}}});
  // --ollama is accepted on either side of the command, and its value is kept exactly as given.
  cases.push_back({"--ollama after the command", {"list", "--ollama", "X"}, Cli{"X", List{}}});
  cases.push_back({"--ollama before the command", {"--ollama", "X", "list"}, Cli{"X", List{}}});
  // A value after = is kept byte for byte: the trailing slash is not trimmed, and an empty value
  // after = is accepted as the empty string.
  cases.push_back({"--ollama after = keeps a trailing slash", {"--ollama=http://h:1/", "serve"},
                   Cli{"http://h:1/", Serve{8770}}});
  cases.push_back({"--ollama may be empty after =", {"list", "--ollama="}, Cli{"", List{}}});
  cases.push_back({"profile defaults", {"profile", "m"}, with_profile(profile_of("m"))});
  {
    Profile p = profile_of("m");
    // Repeated --ctx lists join in command-line order: 2048,8192 then 16384 gives the three values
    // in that order.
    p.ctx = std::vector<std::uint32_t>{2048, 8192, 16384};
    cases.push_back({"--ctx values accumulate in order", {"profile", "m", "--ctx", "2048,8192", "--ctx", "16384"},
                     with_profile(p)});
  }
  {
    Profile p = profile_of("m");
    // The limits are 1 and 4294967295, the u32 maximum. The first --ctx comes before the model and
    // the second after it, and the duplicate 2048 stays.
    p.ctx = std::vector<std::uint32_t>{2048, 2048, 1, 4294967295u};
    cases.push_back({"--ctx keeps duplicates and takes 1 up to the u32 maximum",
                     {"profile", "--ctx=2048,2048", "m", "--ctx", "1,4294967295"}, with_profile(p)});
  }
  {
    Profile p = profile_of("m");
    // --kv-types replaces the default list instead of adding to it, so the result is one q8_0, not
    // f16, q8_0, q8_0.
    p.kv_types = {"q8_0"};
    cases.push_back({"--kv-types replaces the default list", {"profile", "m", "--kv-types", "q8_0"}, with_profile(p)});
  }
  {
    Profile p = profile_of("m");
    // Within the replacement, repeated options add up and every comma-separated item is kept, even
    // an empty one between two commas and a repeated q8_0.
    p.kv_types = {"f16", "", "q4_0", "q8_0", "q8_0"};
    cases.push_back({"--kv-types accumulates and keeps empty items and duplicates",
                     {"profile", "m", "--kv-types", "f16,,q4_0", "--kv-types=q8_0,q8_0"}, with_profile(p)});
  }
  {
    Profile p = profile_of("qwen3.5:9b");
    // --gen-tokens=007 reads as 7 because leading zeros are allowed. --emit keeps the space in its
    // path, and the model may come after all options.
    p.gen_tokens = 7;
    p.emit = "out dir/qwen.Modelfile";
    p.deep = true;
    cases.push_back({"every profile option, = and blank forms",
                     {"profile", "--gen-tokens=007", "--deep", "--emit", "out dir/qwen.Modelfile", "qwen3.5:9b"},
                     with_profile(p)});
  }
  {
    Profile p = profile_of("m");
    // --gen-tokens accepts 0, unlike --ctx and --num-ctx, whose range starts at 1. --emit= gives
    // an empty path instead of an error.
    p.gen_tokens = 0;
    p.emit = "";
    cases.push_back({"zero and an empty value after =", {"profile", "m", "--gen-tokens", "0", "--emit="},
                     with_profile(p)});
  }
  {
    Profile p = profile_of("m");
    // After =, the value is taken even when it starts with -. Compare --ctx -1 as a separate word,
    // which counts as a missing value.
    p.emit = "-x,y";
    cases.push_back({"a value starting with - after =", {"profile", "m", "--emit=-x,y"}, with_profile(p)});
  }
  {
    Profile p = profile_of("m");
    // After =, even a help word is only a value, so neither --emit=--help nor --kv-types=-h asks
    // for help.
    p.emit = "--help";
    p.kv_types = {"-h"};
    cases.push_back({"a help word after = is a value", {"profile", "m", "--emit=--help", "--kv-types=-h"},
                     with_profile(p)});
  }
  // Once profile has been chosen, a positional word equal to a command name is still the MODEL.
  cases.push_back({"a model tag named like a command", {"profile", "list"}, with_profile(profile_of("list"))});
  // Valid multi-byte UTF-8 passes through unchanged.
  cases.push_back({"a non-ASCII model tag", {"profile", "caf\xc3\xa9\xe2\x80\x94x:1b"},
                   with_profile(profile_of("caf\xc3\xa9\xe2\x80\x94x:1b"))});
  // After --, a word starting with dashes is the MODEL, and both optional apply fields stay empty.
  cases.push_back({"a model tag after --", {"apply", "--", "--odd"}, Cli{k_ollama, Apply{"--odd", {}, {}}}});
  // A word like -1 is taken as the MODEL, while -d after the model is an unknown option, as the
  // usage-error cases show.
  cases.push_back({"a model tag that looks like a negative number", {"profile", "-1"}, with_profile(profile_of("-1"))});
  // A trailing -- with nothing after it leaves list without stray words.
  cases.push_back({"a trailing -- takes nothing", {"list", "--"}, Cli{k_ollama, List{}}});
  // apply with only a model leaves num_ctx and kv_type unset instead of giving them defaults.
  cases.push_back({"apply defaults", {"apply", "m"}, Cli{k_ollama, Apply{"m", std::nullopt, std::nullopt}}});
  cases.push_back({"apply values", {"apply", "m", "--kv-type", "f16", "--num-ctx", "1"},
                   Cli{k_ollama, Apply{"m", 1u, std::string("f16")}}});
  // --num-ctx has the same 1 to 4294967295 range as --ctx.
  cases.push_back({"apply --num-ctx takes the u32 maximum", {"apply", "m", "--num-ctx=4294967295"},
                   Cli{k_ollama, Apply{"m", 4294967295u, std::nullopt}}});
  cases.push_back({"serve default port", {"serve"}, Cli{k_ollama, Serve{8770}}});
  // --port accepts the whole u16 range, 0 included.
  cases.push_back({"serve port 0", {"serve", "--port", "0"}, Cli{k_ollama, Serve{0}}});
  cases.push_back({"serve port 65535", {"serve", "--port=65535"}, Cli{k_ollama, Serve{65535}}});
  return cases;
}

// Only the success path is checked here. show turns an unexpected CliExit into readable output
// before the assertion stops the case.
TEST(CliParse, ReadsTheMatchedValues) {
  for (const ValueCase& c : value_cases()) {
    SCOPED_TRACE(c.name);
    const std::variant<Cli, CliExit> parsed = cli_try_parse(with_program(c.args));
    ASSERT_TRUE(std::holds_alternative<Cli>(parsed)) << show(parsed);
    EXPECT_EQ(std::get<Cli>(parsed), c.expected);
  }
}

struct ErrorCase {
  const char* name;
  Args args;
  std::string message;  // the text after "error: "
  std::string usage;    // the usage line after "Usage: "
};

const std::string k_top_usage = "kelvane [OPTIONS] <COMMAND>";
const std::string k_profile_usage = "kelvane profile [OPTIONS] <MODEL>";

// Every usage error has the same frame: status 2 on standard error, then "error: " and the
// message, a blank line, the usage line of the command reached, a blank line, and the hint to try
// --help.
void expect_usage_error(const ErrorCase& c) {
  SCOPED_TRACE(c.name);
  const std::variant<Cli, CliExit> parsed = cli_try_parse(with_program(c.args));
  ASSERT_TRUE(std::holds_alternative<CliExit>(parsed)) << "parsed into a Cli";
  const CliExit& exit = std::get<CliExit>(parsed);
  EXPECT_EQ(exit.status, 2);
  EXPECT_FALSE(exit.to_stdout);
  EXPECT_EQ(exit.text, "error: " + c.message + "\n\nUsage: " + c.usage + "\n\nFor more information, try '--help'.\n");
}

// Arguments after -- are plain words, so "-- list" names no command and "list -- -h" has a stray
// word. An empty word, ++ and a second -- are words too. There are no short options besides -h,
// and the first stray word is the one named.
TEST(CliParse, UsageErrorsNameTheArgumentOnStandardError) {
  // Numbers are read as plain decimal digits. A sign, a fraction, a blank or a letter gives
  // "invalid digit found in string", and an empty item between commas has its own message. A value
  // out of range quotes the range: 1..=4294967295 for context sizes, 0..=4294967295 for
  // --gen-tokens, 0..=65535 for --port. A word starting with - after an option that needs a value
  // is not taken as that value, so --ctx -1 reports a missing value while --ctx=-1 reports a bad
  // digit. Every single-valued option, --deep included, may appear once, and for --ollama that
  // count spans both sides of the command.
  const std::vector<ErrorCase> cases = {
      {"unknown option", {"--verbose", "list"}, "unexpected argument '--verbose' found", k_top_usage},
      {"no version option", {"--version"}, "unexpected argument '--version' found", k_top_usage},
      {"unknown command", {"bench"}, "unrecognized subcommand 'bench'", k_top_usage},
      {"unknown option of a command", {"list", "--ctx", "1"}, "unexpected argument '--ctx' found",
       "kelvane list [OPTIONS]"},
      {"stray word after a command", {"list", "profile"}, "unexpected argument 'profile' found",
       "kelvane list [OPTIONS]"},
      {"stray word after --", {"list", "--", "x"}, "unexpected argument 'x' found", "kelvane list [OPTIONS]"},
      {"no short options", {"profile", "m", "-d"}, "unexpected argument '-d' found", k_profile_usage},
      {"option but no command", {"--ollama", "X"},
       "'kelvane' requires a subcommand but one was not provided\n  [subcommands: profile, list, apply, serve, help]",
       k_top_usage},
      {"missing MODEL", {"profile", "--deep"}, "the following required arguments were not provided:\n  <MODEL>",
       k_profile_usage},
      {"missing MODEL of apply", {"apply"}, "the following required arguments were not provided:\n  <MODEL>",
       "kelvane apply [OPTIONS] <MODEL>"},
      {"missing value at the end", {"profile", "m", "--ctx"},
       "a value is required for '--ctx <CTX>' but none was supplied", k_profile_usage},
      {"missing value of the global option", {"list", "--ollama"},
       "a value is required for '--ollama <OLLAMA>' but none was supplied", "kelvane list [OPTIONS]"},
      {"an option where the value belongs", {"profile", "m", "--emit", "--deep"},
       "a value is required for '--emit <EMIT>' but none was supplied", k_profile_usage},
      {"ctx beyond u32", {"profile", "m", "--ctx", "4294967296"},
       "invalid value '4294967296' for '--ctx <CTX>': 4294967296 is not in 1..=4294967295", k_profile_usage},
      {"a ctx of 0", {"profile", "m", "--ctx", "0"},
       "invalid value '0' for '--ctx <CTX>': 0 is not in 1..=4294967295", k_profile_usage},
      {"a ctx of 0 among other items", {"profile", "m", "--ctx", "2048", "--ctx=8192,00"},
       "invalid value '00' for '--ctx <CTX>': 00 is not in 1..=4294967295", k_profile_usage},
      {"a num-ctx of 0", {"apply", "m", "--num-ctx", "0"},
       "invalid value '0' for '--num-ctx <NUM_CTX>': 0 is not in 1..=4294967295", "kelvane apply [OPTIONS] <MODEL>"},
      {"num-ctx beyond u32", {"apply", "m", "--num-ctx=4294967296"},
       "invalid value '4294967296' for '--num-ctx <NUM_CTX>': 4294967296 is not in 1..=4294967295",
       "kelvane apply [OPTIONS] <MODEL>"},
      {"gen-tokens beyond u32", {"profile", "m", "--gen-tokens", "99999999999999999999999"},
       "invalid value '99999999999999999999999' for '--gen-tokens <GEN_TOKENS>': 99999999999999999999999 is not in "
       "0..=4294967295",
       k_profile_usage},
      {"negative ctx", {"profile", "m", "--ctx=-1"},
       "invalid value '-1' for '--ctx <CTX>': invalid digit found in string", k_profile_usage},
      {"negative ctx as the next argument", {"profile", "m", "--ctx", "-1"},
       "a value is required for '--ctx <CTX>' but none was supplied", k_profile_usage},
      {"trailing letters", {"profile", "m", "--gen-tokens", "12abc"},
       "invalid value '12abc' for '--gen-tokens <GEN_TOKENS>': invalid digit found in string", k_profile_usage},
      {"a sign", {"profile", "m", "--gen-tokens", "+5"},
       "invalid value '+5' for '--gen-tokens <GEN_TOKENS>': invalid digit found in string", k_profile_usage},
      {"a fraction", {"apply", "m", "--num-ctx", "8192.0"},
       "invalid value '8192.0' for '--num-ctx <NUM_CTX>': invalid digit found in string",
       "kelvane apply [OPTIONS] <MODEL>"},
      {"an empty item of ctx", {"profile", "m", "--ctx", "2048,,8192"},
       "invalid value '' for '--ctx <CTX>': cannot parse integer from empty string", k_profile_usage},
      {"a blank", {"profile", "m", "--ctx", " 2048"},
       "invalid value ' 2048' for '--ctx <CTX>': invalid digit found in string", k_profile_usage},
      {"port beyond u16", {"serve", "--port", "65536"},
       "invalid value '65536' for '--port <PORT>': 65536 is not in 0..=65535", "kelvane serve [OPTIONS]"},
      {"second --gen-tokens", {"profile", "m", "--gen-tokens", "48", "--gen-tokens", "32"},
       "the argument '--gen-tokens <GEN_TOKENS>' cannot be used multiple times", k_profile_usage},
      {"second --emit", {"profile", "m", "--emit", "a", "--emit=b"},
       "the argument '--emit <EMIT>' cannot be used multiple times", k_profile_usage},
      {"second --deep", {"profile", "m", "--deep", "--deep"}, "the argument '--deep' cannot be used multiple times",
       k_profile_usage},
      {"second --num-ctx", {"apply", "m", "--num-ctx", "1", "--num-ctx", "1"},
       "the argument '--num-ctx <NUM_CTX>' cannot be used multiple times", "kelvane apply [OPTIONS] <MODEL>"},
      {"second --kv-type", {"apply", "m", "--kv-type", "f16", "--kv-type", "q8_0"},
       "the argument '--kv-type <KV_TYPE>' cannot be used multiple times", "kelvane apply [OPTIONS] <MODEL>"},
      {"second --port", {"serve", "--port", "1", "--port", "2"},
       "the argument '--port <PORT>' cannot be used multiple times", "kelvane serve [OPTIONS]"},
      {"--ollama on both sides", {"--ollama", "a", "list", "--ollama", "b"},
       "the argument '--ollama <OLLAMA>' cannot be used multiple times", "kelvane list [OPTIONS]"},
      {"--ollama twice before the command", {"--ollama", "a", "--ollama", "b", "list"},
       "the argument '--ollama <OLLAMA>' cannot be used multiple times", "kelvane list [OPTIONS]"},
      {"a value for --deep", {"profile", "m", "--deep=x"},
       "unexpected value 'x' for '--deep' found; no more were expected", k_profile_usage},
      {"a boolean for --deep", {"profile", "m", "--deep=true"},
       "unexpected value 'true' for '--deep' found; no more were expected", k_profile_usage},
      {"an empty value for --deep", {"profile", "m", "--deep="},
       "unexpected value '' for '--deep' found; no more were expected", k_profile_usage},
      {"help for an unknown command", {"help", "bench"}, "unrecognized subcommand 'bench'",
       "kelvane help [OPTIONS] [COMMAND]..."},
      {"an empty word before the command", {""}, "unrecognized subcommand ''", k_top_usage},
      {"a command name after -- is a word", {"--", "list"}, "unrecognized subcommand 'list'", k_top_usage},
      {"words after -- are not options", {"list", "--", "-h"}, "unexpected argument '-h' found",
       "kelvane list [OPTIONS]"},
      {"a second -- is a word", {"profile", "m", "--", "--"}, "unexpected argument '--' found", k_profile_usage},
      {"++ is a word", {"list", "++"}, "unexpected argument '++' found", "kelvane list [OPTIONS]"},
      {"the first stray argument is named", {"list", "m", "--", "x"}, "unexpected argument 'm' found",
       "kelvane list [OPTIONS]"},
      {"an option with = where the value belongs", {"profile", "m", "--emit", "--ctx=5"},
       "a value is required for '--emit <EMIT>' but none was supplied", k_profile_usage},
      // Which fault is named when there are several.
      {"a stray argument before a value missing at the end", {"--bogus", "list", "--ollama"},
       "unexpected argument '--bogus' found", k_top_usage},
      {"a missing MODEL before a repeat", {"profile", "--deep", "--deep"},
       "the following required arguments were not provided:\n  <MODEL>", k_profile_usage},
      {"a repeat before a bad number", {"profile", "m", "--ctx", "x", "--gen-tokens", "1", "--gen-tokens", "2"},
       "the argument '--gen-tokens <GEN_TOKENS>' cannot be used multiple times", k_profile_usage},
      {"a missing value before a bad number", {"serve", "--port", "x", "--ollama", "--port"},
       "a value is required for '--ollama <OLLAMA>' but none was supplied", "kelvane serve [OPTIONS]"},
  };
  // Where one command line has several problems, the last four cases pin which one is reported. A
  // stray argument is named before a value missing at the end, and a missing MODEL before a
  // repeated option. A repeated option is named before a bad number, and a missing value before a
  // bad number, even when the bad number comes earlier on the line.
  for (const ErrorCase& c : cases) expect_usage_error(c);
}

// Invalid bytes show as \xHH, the rest as the console shows outside text. A
// lone surrogate of a Windows command line arrives as its three-byte form
// (ED A0 80 for D800), which is no valid UTF-8 either.
TEST(CliParse, AnArgumentThatIsNotUtf8IsAUsageErrorShowingItEscaped) {
  const std::string k_list_usage = "kelvane list [OPTIONS]";
  const std::vector<ErrorCase> cases = {
      {"a MODEL", {"profile", "\xff\xfe"}, "invalid value '\\xFF\\xFE' for '<MODEL>': not valid UTF-8",
       k_profile_usage},
      {"an item of a list option", {"profile", "m", "--kv-types", "f16,\xff"},
       "invalid value 'f16,\\xFF' for '--kv-types <KV_TYPES>': not valid UTF-8", k_profile_usage},
      {"a value after =, a sequence cut short", {"apply", "m", "--kv-type=q8\xc3"},
       "invalid value 'q8\\xC3' for '--kv-type <KV_TYPE>': not valid UTF-8", "kelvane apply [OPTIONS] <MODEL>"},
      {"a number, before its digits are read", {"profile", "m", "--ctx", "1,\xff"},
       "invalid value '1,\\xFF' for '--ctx <CTX>': not valid UTF-8", k_profile_usage},
      {"the global option before the command", {"--ollama", "http://h\xe9/", "list"},
       "invalid value 'http://h\\xE9/' for '--ollama <OLLAMA>': not valid UTF-8", k_top_usage},
      {"a lone surrogate from Windows, valid text around it", {"profile", "caf\xc3\xa9\xed\xa0\x80!"},
       "invalid value 'caf\xc3\xa9\\xED\\xA0\\x80!' for '<MODEL>': not valid UTF-8", k_profile_usage},
      {"control characters escaped along", {"profile", "a\tb\x1b\xff"},
       "invalid value 'a\\tb\\u{1b}\\xFF' for '<MODEL>': not valid UTF-8", k_profile_usage},
      {"the name of the help command's COMMAND", {"help", "\xff"},
       "invalid value '\\xFF' for '[COMMAND]...': not valid UTF-8", "kelvane help [OPTIONS] [COMMAND]..."},
      {"an option name", {"list", "--oll\xff" "ama=x"}, "argument '--oll\\xFFama=x' is not valid UTF-8", k_list_usage},
      {"a word before the command", {"\xff", "list"}, "argument '\\xFF' is not valid UTF-8", k_top_usage},
      {"a stray word", {"profile", "m", "\xfe"}, "argument '\\xFE' is not valid UTF-8", k_profile_usage},
      {"a short option", {"list", "-\xff"}, "argument '-\\xFF' is not valid UTF-8", k_list_usage},
      {"a value given to the flag", {"profile", "m", "--deep=\xff"}, "argument '--deep=\\xFF' is not valid UTF-8",
       k_profile_usage},
      {"an option where the value belongs", {"profile", "m", "--emit", "-\xff"},
       "argument '-\\xFF' is not valid UTF-8", k_profile_usage},
      // Ahead of every other fault, whose message would show the bytes as
      // they are; the first such argument is named.
      {"before a stray word", {"list", "extra", "\xff"}, "argument '\\xFF' is not valid UTF-8", k_list_usage},
      {"before a value missing at the end", {"profile", "\xff", "--ctx"},
       "invalid value '\\xFF' for '<MODEL>': not valid UTF-8", k_profile_usage},
      {"before a repeat", {"serve", "--port", "1", "--port", "\xff"},
       "invalid value '\\xFF' for '--port <PORT>': not valid UTF-8", "kelvane serve [OPTIONS]"},
      {"the first of two", {"profile", "\xff", "--emit", "\xfe"},
       "invalid value '\\xFF' for '<MODEL>': not valid UTF-8", k_profile_usage},
  };
  // Each case goes through the same exact-text check as the plain usage errors above.
  for (const ErrorCase& c : cases) expect_usage_error(c);
}

struct HelpCase {
  const char* name;
  Args args;
  std::string first_line;  // the about text of the command whose help it is
};

// A help request beats every usage error, even one about bytes that are not UTF-8. -h, --help and
// --help= are never consumed as an option's value, even right after an option that needs one or
// with letters glued on. The help shown is that of the last command named before the first help
// request, so "-h list" gives the top-level help, and so does "--help apply -h".
TEST(CliParse, HelpRequestsPrintHelpOnStandardOutput) {
  const std::string top = "Probe, benchmark, and auto-tune Ollama models";
  const std::string apply = "Bake a tuned model + persist env for a model (uses the largest all-GPU context)";
  const std::vector<HelpCase> cases = {
      {"--help", {"--help"}, top},
      {"-h with the global option", {"--ollama", "X", "-h"}, top},
      {"help command", {"help"}, top},
      {"help for a command", {"help", "apply"}, apply},
      {"help for help", {"help", "help"}, "Print this message or the help of the given subcommand(s)"},
      {"-h after a command", {"apply", "-h"}, apply},
      {"--help wins over a missing MODEL", {"profile", "--help"},
       "Probe hardware + benchmark a model and print a tuning report"},
      {"--help wins over a bad number", {"serve", "--port", "x", "--help"},
       "Launch the local web dashboard (click to profile / A/B / apply)"},
      {"--help wins over a stray argument", {"list", "--bogus", "--help"}, "List installed models"},
      {"-h with letters glued on", {"list", "-hv"}, "List installed models"},
      // A help request anywhere: the help of the command named before it.
      {"-h before the command asks for the top-level help", {"-h", "list"}, top},
      {"--help wins over a value missing at the end", {"list", "--help", "--ollama"}, "List installed models"},
      {"-h first wins over a value missing at the end", {"-h", "list", "--ollama"}, top},
      {"--help is not taken as a value", {"profile", "m", "--emit", "--help"},
       "Probe hardware + benchmark a model and print a tuning report"},
      {"-h is not taken as a value", {"apply", "m", "--num-ctx", "-h"}, apply},
      {"-h with letters is not taken as a value", {"serve", "--port", "-hx"},
       "Launch the local web dashboard (click to profile / A/B / apply)"},
      {"--help= is not taken as a value", {"--ollama", "--help=x", "list"}, top},
      {"the first help request decides", {"--help", "apply", "-h"}, top},
      {"--help wins over an argument that is not UTF-8", {"profile", "\xff", "--help"},
       "Probe hardware + benchmark a model and print a tuning report"},
      {"-h wins over a value that is not UTF-8", {"-h", "--ollama", "\xff", "list"}, top},
  };
  for (const HelpCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::variant<Cli, CliExit> parsed = cli_try_parse(with_program(c.args));
    ASSERT_TRUE(std::holds_alternative<CliExit>(parsed)) << "parsed into a Cli";
    const CliExit& exit = std::get<CliExit>(parsed);
    EXPECT_EQ(exit.status, 0);
    EXPECT_TRUE(exit.to_stdout);
    // Only the first line, the about text, is compared; the full screens are pinned in the help
    // tests.
    EXPECT_EQ(exit.text.substr(0, exit.text.find('\n')), c.first_line);
  }
}

// A bare invocation prints the same text as --help, but as a usage error: status 2 on standard
// error.
TEST(CliParse, NoArgumentsPrintTheTopLevelHelpOnStandardErrorWithStatus2) {
  const std::variant<Cli, CliExit> bare = cli_try_parse({"kelvane"});
  const std::variant<Cli, CliExit> help = cli_try_parse({"kelvane", "--help"});
  ASSERT_TRUE(std::holds_alternative<CliExit>(bare));
  ASSERT_TRUE(std::holds_alternative<CliExit>(help));
  // CliExit is compared whole: status, stream flag and text together.
  EXPECT_EQ(std::get<CliExit>(bare), (CliExit{2, false, std::get<CliExit>(help).text}));
}

// Only the last path component of argv[0] is used, whether it follows / or \, and an extension
// such as .exe stays.
TEST(CliParse, UsageLinesNameTheProgramByItsFileName) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"kelvane", "Usage: kelvane list [OPTIONS]"},
      {"/usr/local/bin/kelvane", "Usage: kelvane list [OPTIONS]"},
      {"C:\\Tools\\kelvane.exe", "Usage: kelvane.exe list [OPTIONS]"},
      {"./build/renamed", "Usage: renamed list [OPTIONS]"},
  };
  for (const auto& [program, usage] : cases) {
    SCOPED_TRACE(program);
    // list --help is used so that the usage line of a command, not only the top-level one, shows
    // the program name.
    const std::variant<Cli, CliExit> parsed = cli_try_parse({program, "list", "--help"});
    ASSERT_TRUE(std::holds_alternative<CliExit>(parsed));
    EXPECT_NE(std::get<CliExit>(parsed).text.find(usage + "\n"), std::string::npos) << std::get<CliExit>(parsed).text;
  }
}

}  // namespace
}  // namespace kelvane::cli
