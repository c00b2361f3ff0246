#pragma once
// OllamaClient: the program's only way to the model server's HTTP API. A call
// sends a single request and hands back what its reply holds; there is no
// retrying, caching, logging or printing here.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "base/task.hpp"
#include "http/client.hpp"
#include "ollama/records.hpp"

namespace kelvane::ollama {

// Cheap to copy: copies share the HTTP client and its connections, so the
// calls take it by value and stay safe however the caller schedules them.
struct OllamaClient {
  std::string base_url;  // as given, every trailing "/" removed
  http::Client http;     // 600 s whole-request deadline, no proxy; keeps the keep-alive connections
};

// Builds a client; no URL validation happens here (a bad URL fails at the
// first call's send step). Failure: "client build: {}".
Result<OllamaClient> ollama_client_new(std::string_view base_url);

// GET /api/tags. Failures: "tags send: {}", "read body: {}", "status {}: {}",
// "decode: {}; body={}".
Task<Result<TagsResponse>> list_models(OllamaClient client);

// POST /api/show {"model": tag}. Send failure: "/api/show send: {}".
Task<Result<ShowResponse>> show(OllamaClient client, std::string model);

// GET /api/ps. Send failure: "ps send: {}".
Task<Result<PsResponse>> ps(OllamaClient client);

// POST /api/chat, not streamed, thinking off. Send failure: "/api/chat send: {}".
Task<Result<ChatResponse>> chat(OllamaClient client, std::string model, std::string prompt,
                                std::uint32_t num_ctx, std::uint32_t num_predict);

}  // namespace kelvane::ollama
