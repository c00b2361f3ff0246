#include "ollama_ctl/control.hpp"

#include <fmt/format.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <variant>

#include "base/base_url.hpp"
#include "base/text.hpp"
#include "http/client.hpp"
#include "ollama_ctl/powershell.hpp"
#include "platform/console.hpp"

namespace kelvane::ollama_ctl {
namespace {

constexpr std::chrono::seconds k_attempt_deadline{4};
constexpr std::chrono::seconds k_attempt_pause{1};
constexpr std::size_t k_max_kv_type_len = 16;

bool is_token_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

Task<void> pause(std::chrono::steady_clock::duration d) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, d);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

}  // namespace

Status validate_kv_type(std::string_view kv_type) {
  bool ok = !kv_type.empty() && kv_type.size() <= k_max_kv_type_len;
  for (char c : kv_type) ok = ok && is_token_char(c);
  if (!ok) return fail(fmt::format("invalid KV cache type '{}' (expected a token like q8_0)", kv_type));
  return {};
}

Task<Status> stop_server() { co_return co_await run_stop_script(); }

Task<Status> start_server(std::optional<std::string> kv_type) {
  // The type lands inside a PowerShell script, so the token rule stands
  // between it and the script.
  if (kv_type) {
    if (Status valid = validate_kv_type(*kv_type); !valid) co_return valid;
  }
  co_return co_await run_start_script(std::move(kv_type));
}

Task<Status> wait_ready(std::string base_url, unsigned attempts) {
  // A client of its own: a short deadline per try, so a hung server costs
  // seconds, not the 600 of the model-server client.
  Result<http::Client> client = http::Client::build(http::ClientConfig{k_attempt_deadline});
  if (!client) co_return client.failure();
  const std::string url = std::string(without_trailing_slashes(base_url)) + "/api/version";
  for (unsigned attempt = 1; attempt <= attempts; ++attempt) {
    // Only the status counts; the body is not read.
    http::Reply reply = co_await client->get_status(url);
    if (const auto* r = std::get_if<http::Response>(&reply); r && r->status >= 200 && r->status <= 299) {
      co_return Status{};
    }
    co_await pause(k_attempt_pause);
  }
  co_return fail(fmt::format("ollama did not become ready within {}s", attempts));
}

Task<Status> restart_server(std::string base_url, std::optional<std::string> kv_type) {
  if (Status stopped = co_await stop_server(); !stopped) co_return stopped;
  // The token rule runs inside start_server, after the stop: a refused type
  // leaves the server stopped.
  if (Status started = co_await start_server(std::move(kv_type)); !started) co_return started;
  co_return co_await wait_ready(std::move(base_url), RESTART_ATTEMPTS);
}

Task<void> restore_default(std::string base_url) {
  Status restored = co_await restart_server(std::move(base_url), std::nullopt);
  if (!restored) {
    // The reason carries PowerShell's own words, often several lines of them:
    // shown with its controls escaped and its later lines marked as its own.
    platform::err(fmt::format("[kelvane] WARNING: failed to restore default Ollama state: {}\n",
                              console_lines(restored.error())));
  }
}

}  // namespace kelvane::ollama_ctl
