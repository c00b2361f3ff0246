// The help screens, pinned whole: they carry the system's texts, value names
// and defaults, and the order of commands and options.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "main/cli.hpp"

namespace kelvane::cli {
namespace {

// Prepends the program name and returns the help text of the CliExit. A successful parse yields a
// marker string instead, so the comparison fails with a readable value rather than throwing.
std::string help_of(std::vector<std::string> args) {
  args.insert(args.begin(), "kelvane");
  const std::variant<Cli, CliExit> parsed = cli_try_parse(args);
  if (!std::holds_alternative<CliExit>(parsed)) return "(parsed into a Cli)";
  return std::get<CliExit>(parsed).text;
}

// Each screen is pinned byte for byte, so a change to any about text, column width, value name,
// default, or the order of commands and options breaks one of these tests.
TEST(CliHelp, TopLevel) {
  EXPECT_EQ(help_of({"--help"}),
            "Probe, benchmark, and auto-tune Ollama models\n"
            "\n"
            "Usage: kelvane [OPTIONS] <COMMAND>\n"
            "\n"
            "Commands:\n"
            "  profile  Probe hardware + benchmark a model and print a tuning report\n"
            "  list     List installed models\n"
            "  apply    Bake a tuned model + persist env for a model (uses the largest all-GPU context)\n"
            "  serve    Launch the local web dashboard (click to profile / A/B / apply)\n"
            "  help     Print this message or the help of the given subcommand(s)\n"
            "\n"
            "Options:\n"
            "      --ollama <OLLAMA>  Ollama base URL [default: http://127.0.0.1:11434]\n"
            "  -h, --help             Print help\n");
}

// Long about texts stay on one line. The description column starts after the widest option, here
// --gen-tokens <GEN_TOKENS>, and the other screens align to their own widest entry.
TEST(CliHelp, Profile) {
  EXPECT_EQ(help_of({"profile", "--help"}),
            "Probe hardware + benchmark a model and print a tuning report\n"
            "\n"
            "Usage: kelvane profile [OPTIONS] <MODEL>\n"
            "\n"
            "Arguments:\n"
            "  <MODEL>                        Model tag to profile, e.g. `qwen3.5:9b`\n"
            "\n"
            "Options:\n"
            "      --ctx <CTX>                Context sizes (tokens) to sweep. Defaults to a sensible ladder capped at "
            "the model's native context\n"
            "      --gen-tokens <GEN_TOKENS>  Tokens to generate per gen-speed sample [default: 48]\n"
            "      --emit <EMIT>              Write a recommended Modelfile to this path (in addition to printing it)\n"
            "      --deep                     Also A/B the KV cache type (restarts Ollama for each). Slow but decisive\n"
            "      --kv-types <KV_TYPES>      KV cache types to A/B when --deep is set [default: f16,q8_0]\n"
            "      --ollama <OLLAMA>          Ollama base URL [default: http://127.0.0.1:11434]\n"
            "  -h, --help                     Print help\n");
}

// This screen is reached through the help command rather than an option, and it must match the
// form the other screens use.
TEST(CliHelp, List) {
  EXPECT_EQ(help_of({"help", "list"}),
            "List installed models\n"
            "\n"
            "Usage: kelvane list [OPTIONS]\n"
            "\n"
            "Options:\n"
            "      --ollama <OLLAMA>  Ollama base URL [default: http://127.0.0.1:11434]\n"
            "  -h, --help             Print help\n");
}

// Reached with the short -h. --num-ctx and --kv-type show no default because both are optional and
// have none.
TEST(CliHelp, Apply) {
  EXPECT_EQ(help_of({"apply", "-h"}),
            "Bake a tuned model + persist env for a model (uses the largest all-GPU context)\n"
            "\n"
            "Usage: kelvane apply [OPTIONS] <MODEL>\n"
            "\n"
            "Arguments:\n"
            "  <MODEL>                  Source model tag\n"
            "\n"
            "Options:\n"
            "      --num-ctx <NUM_CTX>  Context to bake. If omitted, a quick sweep picks the largest all-GPU size\n"
            "      --kv-type <KV_TYPE>  KV cache type to persist (omit / f16 = stock)\n"
            "      --ollama <OLLAMA>    Ollama base URL [default: http://127.0.0.1:11434]\n"
            "  -h, --help               Print help\n");
}

// --port has no help text, so only its default follows the value name.
TEST(CliHelp, Serve) {
  EXPECT_EQ(help_of({"serve", "--help"}),
            "Launch the local web dashboard (click to profile / A/B / apply)\n"
            "\n"
            "Usage: kelvane serve [OPTIONS]\n"
            "\n"
            "Options:\n"
            "      --port <PORT>      [default: 8770]\n"
            "      --ollama <OLLAMA>  Ollama base URL [default: http://127.0.0.1:11434]\n"
            "  -h, --help             Print help\n");
}

// Unlike the other screens, this one lists no --ollama option, and its argument is an optional
// repeated [COMMAND]....
TEST(CliHelp, HelpCommand) {
  EXPECT_EQ(help_of({"help", "help"}),
            "Print this message or the help of the given subcommand(s)\n"
            "\n"
            "Usage: kelvane help [OPTIONS] [COMMAND]...\n"
            "\n"
            "Arguments:\n"
            "  [COMMAND]...  Print help for the subcommand(s)\n"
            "\n"
            "Options:\n"
            "  -h, --help    Print help\n");
}

}  // namespace
}  // namespace kelvane::cli
