#pragma once
// The parsed command line: the program's whole configuration. Values are kept
// exactly as typed (model tags, the base URL, KV-cache type names); lists keep
// their order and duplicates. Later steps validate what they use.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace kelvane::cli {

// The numeric defaults of the command line; its help shows their decimal
// texts.
inline constexpr std::uint32_t k_default_gen_tokens = 48;
inline constexpr std::uint16_t k_default_port = 8770;

struct Profile {
  std::string model;
  std::optional<std::vector<std::uint32_t>> ctx;  // none when --ctx is absent; never empty when given
  std::uint32_t gen_tokens = k_default_gen_tokens;
  std::optional<std::string> emit;  // Modelfile path
  bool deep = false;
  std::vector<std::string> kv_types;  // the defaults "f16", "q8_0" when --kv-types is absent
  bool operator==(const Profile&) const = default;
};

struct List {
  bool operator==(const List&) const = default;
};

struct Apply {
  std::string model;
  std::optional<std::uint32_t> num_ctx;
  std::optional<std::string> kv_type;
  bool operator==(const Apply&) const = default;
};

struct Serve {
  std::uint16_t port = k_default_port;
  bool operator==(const Serve&) const = default;
};

// In the order the commands are listed in the help.
using Commands = std::variant<Profile, List, Apply, Serve>;

struct Cli {
  std::string ollama;  // the --ollama text as typed (or its default); a trailing "/" is kept
  Commands command;
  bool operator==(const Cli&) const = default;
};

// How the parser ends the run instead of returning a Cli: a help screen
// (status 0, standard output), the top-level help of a run without arguments
// (status 2, standard error) or a usage error (status 2, standard error).
struct CliExit {
  int status = 0;
  bool to_stdout = false;
  std::string text;  // complete, newline-terminated
  bool operator==(const CliExit&) const = default;
};

// Matches `args` (the first names the program; its file name is what the
// usage lines show) against the command-line tables. Never throws.
std::variant<Cli, CliExit> cli_try_parse(std::vector<std::string> args);

// cli_try_parse, and on a help request or usage error writes the text to its
// stream and throws ProcessEnd (main/fatal.hpp) with its status, for main to
// end the process with. Returns only a complete Cli.
Cli cli_parse(std::vector<std::string> args);

}  // namespace kelvane::cli
