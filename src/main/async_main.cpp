#include "main/async_main.hpp"

#include <fmt/format.h>

#include <utility>
#include <variant>

#include "dashboard/serve.hpp"
#include "main/cli.hpp"
#include "main/cmd_list.hpp"
#include "main/fatal.hpp"
#include "main/flows.hpp"
#include "ollama/client.hpp"

namespace kelvane {
namespace {

Task<void> dispatch(ollama::OllamaClient client, std::string ollama_text, cli::Commands command) {
  if (auto* profile = std::get_if<cli::Profile>(&command)) {
    co_await cmd_profile(std::move(client), std::move(ollama_text), std::move(*profile));
  } else if (std::holds_alternative<cli::List>(command)) {
    co_await cmd_list(std::move(client));
  } else if (auto* apply = std::get_if<cli::Apply>(&command)) {
    co_await cmd_apply(std::move(client), std::move(*apply));
  } else {
    // The dashboard builds a client per job; this one is not used.
    const std::uint16_t port = std::get<cli::Serve>(command).port;
    const std::string error = co_await dashboard::serve_dashboard(std::move(ollama_text), port);
    fatal(fmt::format("dashboard error: {}", error));
  }
}

}  // namespace

Task<void> async_main(std::vector<std::string> args) {
  cli::Cli cli = cli::cli_parse(std::move(args));
  // The text as entered: serve and the KV-cache A/B get it with any trailing
  // "/", the client strips it for itself.
  std::string ollama_text = cli.ollama;
  // The client is made before dispatching, so a bad --ollama value fails the
  // same way whichever command was asked for.
  Result<ollama::OllamaClient> client = ollama::ollama_client_new(ollama_text);
  if (!client) fatal(fmt::format("error: {}", client.error()));
  co_await dispatch(std::move(*client), std::move(ollama_text), std::move(cli.command));
}

}  // namespace kelvane
