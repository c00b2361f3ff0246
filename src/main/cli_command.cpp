#include "main/cli_command.hpp"

#include <utility>

#include "deep/deep.hpp"

namespace kelvane::cli {
namespace {

// The engine's default KV-cache types as the help shows them: "f16,q8_0".
std::string kv_types_default_text() {
  std::string text;
  for (std::string_view type : deep::DEFAULT_KV_TYPES) {
    if (!text.empty()) text += ',';
    text += type;
  }
  return text;
}

// --ollama is global: the top level and each command except help declare it,
// so it may come before or after the command name and every command's help
// shows it.
OptionDef ollama_option() {
  return {"--ollama", "OLLAMA", ValueKind::Text, false, std::string(k_default_ollama), "Ollama base URL"};
}

CommandDef profile_command() {
  CommandDef cmd{"profile", "Probe hardware + benchmark a model and print a tuning report", {}, {}, {}};
  cmd.positional = PositionalDef{"MODEL", "Model tag to profile, e.g. `qwen3.5:9b`"};
  cmd.options = {
      {"--ctx", "CTX", ValueKind::U32, true, "",
       "Context sizes (tokens) to sweep. Defaults to a sensible ladder capped at the model's native context"},
      {"--gen-tokens", "GEN_TOKENS", ValueKind::U32, false, std::to_string(k_default_gen_tokens),
       "Tokens to generate per gen-speed sample"},
      {"--emit", "EMIT", ValueKind::Text, false, "",
       "Write a recommended Modelfile to this path (in addition to printing it)"},
      {"--deep", "", ValueKind::Flag, false, "",
       "Also A/B the KV cache type (restarts Ollama for each). Slow but decisive"},
      {"--kv-types", "KV_TYPES", ValueKind::Text, true, kv_types_default_text(),
       "KV cache types to A/B when --deep is set"},
      ollama_option(),
  };
  return cmd;
}

CommandDef list_command() { return {"list", "List installed models", {}, {ollama_option()}, {}}; }

CommandDef apply_command() {
  CommandDef cmd{
      "apply", "Bake a tuned model + persist env for a model (uses the largest all-GPU context)", {}, {}, {}};
  cmd.positional = PositionalDef{"MODEL", "Source model tag"};
  cmd.options = {
      {"--num-ctx", "NUM_CTX", ValueKind::U32, false, "",
       "Context to bake. If omitted, a quick sweep picks the largest all-GPU size"},
      {"--kv-type", "KV_TYPE", ValueKind::Text, false, "", "KV cache type to persist (omit / f16 = stock)"},
      ollama_option(),
  };
  return cmd;
}

CommandDef serve_command() {
  CommandDef cmd{"serve", "Launch the local web dashboard (click to profile / A/B / apply)", {}, {}, {}};
  cmd.options = {
      {"--port", "PORT", ValueKind::U16, false, std::to_string(k_default_port), ""},
      ollama_option(),
  };
  return cmd;
}

// "help [COMMAND]...": the words after it pick which help screen to show.
CommandDef help_command() {
  CommandDef cmd{"help", "Print this message or the help of the given subcommand(s)", {}, {}, {}};
  cmd.positional = PositionalDef{"COMMAND", "Print help for the subcommand(s)", false, true};
  return cmd;
}

}  // namespace

CommandDef cli_command(std::string bin_name) {
  CommandDef top{std::move(bin_name), "Probe, benchmark, and auto-tune Ollama models", {}, {ollama_option()}, {}};
  top.commands = {profile_command(), list_command(), apply_command(), serve_command(), help_command()};
  return top;
}

}  // namespace kelvane::cli
