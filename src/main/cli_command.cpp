#include "main/cli_command.hpp"

#include <string>

#include "main/cli_help.hpp"

namespace kelvane::cli {
namespace {

// An option that takes one value per occurrence. CLI11 records every
// occurrence (TakeAll) and never splits or converts; cli_try_parse decides
// which options may repeat and how values are split and read.
CLI::Option* value_option(CLI::App& app, const std::string& name, const std::string& value_name,
                          const std::string& help) {
  return app.add_option(name, help)
      ->type_name(value_name)
      ->expected(1)
      ->allow_extra_args(false)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
}

// The global option: declared on the top level and on every command, so it is
// accepted on either side of the command name and listed in every help.
void add_ollama(CLI::App& app) {
  value_option(app, "--ollama", "OLLAMA", "Ollama base URL")->default_str(std::string(k_default_ollama));
}

void add_profile(CLI::App& app) {
  CLI::App* cmd = app.add_subcommand("profile", "Probe hardware + benchmark a model and print a tuning report");
  cmd->add_option("MODEL", "Model tag to profile, e.g. `qwen3.5:9b`")->type_name("MODEL")->required();
  value_option(*cmd, "--ctx", "CTX",
               "Context sizes (tokens) to sweep. Defaults to a sensible ladder capped at the model's native context");
  value_option(*cmd, "--gen-tokens", "GEN_TOKENS", "Tokens to generate per gen-speed sample")
      ->default_str(std::to_string(k_default_gen_tokens));
  value_option(*cmd, "--emit", "EMIT", "Write a recommended Modelfile to this path (in addition to printing it)");
  // "{...}" is what CLI11 records for a bare --deep; a value typed after "="
  // is recorded as typed.
  cmd->add_flag("--deep{" + k_flag_seen + "}")
      ->description("Also A/B the KV cache type (restarts Ollama for each). Slow but decisive")
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  value_option(*cmd, "--kv-types", "KV_TYPES", "KV cache types to A/B when --deep is set")
      ->default_str(std::string(k_default_kv_types));
  add_ollama(*cmd);
}

void add_list(CLI::App& app) {
  CLI::App* cmd = app.add_subcommand("list", "List installed models");
  add_ollama(*cmd);
}

void add_apply(CLI::App& app) {
  CLI::App* cmd =
      app.add_subcommand("apply", "Bake a tuned model + persist env for a model (uses the largest all-GPU context)");
  cmd->add_option("MODEL", "Source model tag")->type_name("MODEL")->required();
  value_option(*cmd, "--num-ctx", "NUM_CTX",
               "Context to bake. If omitted, a quick sweep picks the largest all-GPU size");
  value_option(*cmd, "--kv-type", "KV_TYPE", "KV cache type to persist (omit / f16 = stock)");
  add_ollama(*cmd);
}

void add_serve(CLI::App& app) {
  CLI::App* cmd = app.add_subcommand("serve", "Launch the local web dashboard (click to profile / A/B / apply)");
  value_option(*cmd, "--port", "PORT", "")->default_str(std::to_string(k_default_port));
  add_ollama(*cmd);
}

void add_help(CLI::App& app) {
  CLI::App* cmd = app.add_subcommand("help", "Print this message or the help of the given subcommand(s)");
  cmd->add_option("COMMAND", "Print help for the subcommand(s)")->type_name("COMMAND")->expected(0, -1)->allow_extra_args();
}

}  // namespace

std::unique_ptr<CLI::App> cli_command(std::string bin_name) {
  auto app = std::make_unique<CLI::App>("Probe, benchmark, and auto-tune Ollama models", std::move(bin_name));
  // Set before the commands are added: they copy the formatter and help flag.
  app->formatter(std::make_shared<HelpFormatter>());
  app->set_help_flag("-h,--help", "Print help");
  // Exactly one command; this also stops CLI11 from reading a second command
  // name as a sibling command instead of as a stray argument.
  app->require_subcommand(1);
  add_ollama(*app);
  add_profile(*app);
  add_list(*app);
  add_apply(*app);
  add_serve(*app);
  add_help(*app);
  return app;
}

}  // namespace kelvane::cli
