#pragma once
// The command-line definition as a CLI11 application: the about text, the
// global --ollama option, the four commands and the help command, with their
// value names, defaults and help texts. CLI11 only matches the arguments;
// cli_try_parse reads and checks the values so that the rules on numbers,
// delimiters and repeats are ours and not the library's.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <CLI/CLI.hpp>

namespace kelvane::cli {

inline constexpr std::string_view k_default_ollama = "http://127.0.0.1:11434";
inline constexpr std::string_view k_default_kv_types = "f16,q8_0";
inline constexpr std::uint32_t k_default_gen_tokens = 48;
inline constexpr std::uint16_t k_default_port = 8770;

// What a bare --deep records. It holds a NUL, which no process argument can,
// so any other recorded value was typed after "=" and is refused.
inline const std::string k_flag_seen{"\0flag", 5};

// The definition with the program named `bin_name` in its usage lines. Each
// call builds a fresh application (CLI11 keeps parse state in it).
std::unique_ptr<CLI::App> cli_command(std::string bin_name = "kelvane");

}  // namespace kelvane::cli
