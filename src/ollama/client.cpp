/*
 * Each call appends its API path to base_url, sends one request through the shared HTTP client and
 * passes the reply to decode_reply. decode_reply yields the record, or an error text that names
 * the stage that failed. POST bodies are built as JSON values and written out by json::write; GETs
 * send no body. No call retries.
 */
#include "ollama/client.hpp"

#include <fmt/format.h>

#include <utility>
#include <variant>

#include "base/base_url.hpp"
#include "base/text.hpp"
#include "json/value.hpp"
#include "json/writer.hpp"

namespace kelvane::ollama {
namespace {

// The whole-request deadline of every client built by ollama_client_new.
constexpr std::chrono::seconds k_request_deadline{600};

// Turns a finished HTTP exchange into the expected record. A body that could
// not be received is reported even when the status was bad as well; a bad
// status is reported before any attempt to decode the body.
template <class T>
Result<T> decode_reply(http::Reply reply, std::string_view send_label) {
  // Only an error at the Send stage carries the call's label; an error from any other stage is
  // reported as a failure to read the body.
  if (auto* e = std::get_if<http::Error>(&reply)) {
    if (e->stage == http::Error::Stage::Send) return fail(fmt::format("{} send: {}", send_label, e->text));
    return fail(fmt::format("read body: {}", e->text));
  }
  auto& response = std::get<http::Response>(reply);
  const std::string text = utf8_lossy(response.body);
  // Any status outside 200–299, for example 404, fails with the body text, and the body is not
  // decoded.
  if (response.status < 200 || response.status > 299) {
    return fail(fmt::format("status {}: {}", http::status_text(response.status), text));
  }
  Result<T> record = read_reply<T>(text);
  if (!record) return fail(fmt::format("decode: {}; body={}", record.error(), text));
  return record;
}

Task<http::Reply> post_json(const OllamaClient& client, std::string_view path, const json::Value& body) {
  return client.http.post_json(client.base_url + std::string(path), json::write(body));
}

}  // namespace

Result<OllamaClient> ollama_client_new(std::string_view base_url) {
  Result<http::Client> http = http::Client::build(http::ClientConfig{k_request_deadline});
  if (!http) return fail(fmt::format("client build: {}", http.error()));
  return OllamaClient{std::string(without_trailing_slashes(base_url)), std::move(*http)};
}

Task<Result<TagsResponse>> list_models(OllamaClient client) {
  http::Reply reply = co_await client.http.get(client.base_url + "/api/tags");
  // GETs are labelled by a short name, and the POSTs below by their path.
  co_return decode_reply<TagsResponse>(std::move(reply), "tags");
}

Task<Result<ShowResponse>> show(OllamaClient client, std::string model) {
  constexpr std::string_view path = "/api/show";
  const json::Value body = json::Object{{"model", json::Value(std::move(model))}};
  http::Reply reply = co_await post_json(client, path, body);
  co_return decode_reply<ShowResponse>(std::move(reply), path);
}

Task<Result<PsResponse>> ps(OllamaClient client) {
  http::Reply reply = co_await client.http.get(client.base_url + "/api/ps");
  co_return decode_reply<PsResponse>(std::move(reply), "ps");
}

Task<Result<ChatResponse>> chat(OllamaClient client, std::string model, std::string prompt, std::uint32_t num_ctx,
                                std::uint32_t num_predict) {
  constexpr std::string_view path = "/api/chat";
  // A false stream asks for one whole reply, which decode_reply reads as a single record.
  json::Object message{{"content", json::Value(std::move(prompt))}, {"role", json::Value("user")}};
  json::Object options{{"num_ctx", json::Value(num_ctx)}, {"num_predict", json::Value(num_predict)}};
  const json::Value body = json::Object{
      {"messages", json::Array{json::Value(std::move(message))}},
      {"model", json::Value(std::move(model))},
      {"options", json::Value(std::move(options))},
      {"stream", json::Value(false)},
      {"think", json::Value(false)},
  };
  http::Reply reply = co_await post_json(client, path, body);
  co_return decode_reply<ChatResponse>(std::move(reply), path);
}

}  // namespace kelvane::ollama
