#include "main/cli_command.hpp"

#include <array>
#include <utility>

#include "deep/deep.hpp"
#include "main/cli.hpp"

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

// Placed by id, so the order of the entries here does not matter. A context
// size of 0 tokens cannot be meant, so --ctx and --num-ctx start at 1; 0
// generated tokens and port 0 (any free port) can be.
std::array<OptionDef, k_option_count> option_table() {
  std::vector<OptionDef> options = {
      {OptionId::Ollama, "--ollama", "OLLAMA", ValueKind::Text, false, 0, "http://127.0.0.1:11434",
       "Ollama base URL"},
      {OptionId::Ctx, "--ctx", "CTX", ValueKind::U32, true, 1, "",
       "Context sizes (tokens) to sweep. Defaults to a sensible ladder capped at the model's native context"},
      {OptionId::GenTokens, "--gen-tokens", "GEN_TOKENS", ValueKind::U32, false, 0,
       std::to_string(k_default_gen_tokens), "Tokens to generate per gen-speed sample"},
      {OptionId::Emit, "--emit", "EMIT", ValueKind::Text, false, 0, "",
       "Write a recommended Modelfile to this path (in addition to printing it)"},
      {OptionId::Deep, "--deep", "", ValueKind::Flag, false, 0, "",
       "Also A/B the KV cache type (restarts Ollama for each). Slow but decisive"},
      {OptionId::KvTypes, "--kv-types", "KV_TYPES", ValueKind::Text, true, 0, kv_types_default_text(),
       "KV cache types to A/B when --deep is set"},
      {OptionId::NumCtx, "--num-ctx", "NUM_CTX", ValueKind::U32, false, 1, "",
       "Context to bake. If omitted, a quick sweep picks the largest all-GPU size"},
      {OptionId::KvType, "--kv-type", "KV_TYPE", ValueKind::Text, false, 0, "",
       "KV cache type to persist (omit / f16 = stock)"},
      {OptionId::Port, "--port", "PORT", ValueKind::U16, false, 0, std::to_string(k_default_port), ""},
  };
  std::array<OptionDef, k_option_count> table;
  for (OptionDef& option : options) table[static_cast<std::size_t>(option.id)] = std::move(option);
  return table;
}

// --ollama is global: the top level and each command except help declare it,
// so it may come before or after the command name and every command's help
// shows it.
CommandDef profile_command_def() {
  CommandDef cmd{"profile", "Probe hardware + benchmark a model and print a tuning report", {}, {}, {}};
  cmd.positional = PositionalDef{"MODEL", "Model tag to profile, e.g. `qwen3.5:9b`"};
  cmd.options = {OptionId::Ctx,  OptionId::GenTokens, OptionId::Emit,
                 OptionId::Deep, OptionId::KvTypes,   OptionId::Ollama};
  return cmd;
}

CommandDef list_command_def() { return {"list", "List installed models", {}, {OptionId::Ollama}, {}}; }

CommandDef apply_command_def() {
  CommandDef cmd{
      "apply", "Bake a tuned model + persist env for a model (uses the largest all-GPU context)", {}, {}, {}};
  cmd.positional = PositionalDef{"MODEL", "Source model tag"};
  cmd.options = {OptionId::NumCtx, OptionId::KvType, OptionId::Ollama};
  return cmd;
}

CommandDef serve_command_def() {
  return {"serve", "Launch the local web dashboard (click to profile / A/B / apply)", {},
          {OptionId::Port, OptionId::Ollama}, {}};
}

// "help [COMMAND]...": the words after it pick which help screen to show.
CommandDef help_command_def() {
  CommandDef cmd{"help", "Print this message or the help of the given subcommand(s)", {}, {}, {}};
  cmd.positional = PositionalDef{"COMMAND", "Print help for the subcommand(s)", false, true};
  return cmd;
}

}  // namespace

const OptionDef& option_def(OptionId id) {
  static const std::array<OptionDef, k_option_count> table = option_table();
  return table[static_cast<std::size_t>(id)];
}

CommandDef cli_command(std::string bin_name) {
  CommandDef top{std::move(bin_name), "Probe, benchmark, and auto-tune Ollama models", {}, {OptionId::Ollama}, {}};
  top.commands = {profile_command_def(), list_command_def(), apply_command_def(), serve_command_def(),
                  help_command_def()};
  return top;
}

}  // namespace kelvane::cli
