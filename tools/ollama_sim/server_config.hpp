#pragma once
// What `ollama serve` reads from its environment once, at start.

#include <cstdint>
#include <optional>
#include <string>

#include "placement.hpp"

namespace sim {

struct ServerConfig {
  std::string host = "127.0.0.1";
  int port = 11434;
  std::string host_warning;  // set when OLLAMA_HOST had to fall back to the default
  std::optional<std::string> flash_attention_env;
  std::optional<std::string> kv_cache_type_env;
  bool flash_attention = false;
  KvType kv = KvType::F16;
  std::string kv_warning;  // logged on each load when the requested type is not used
  std::optional<unsigned> context_length;  // OLLAMA_CONTEXT_LENGTH
  std::int64_t keep_alive_ns = 5LL * 60 * 1000000000;
  double realtime = 0;  // KELVANE_SIM_REALTIME: 0 reports durations without waiting, 1 waits them out
};

// Reads OLLAMA_HOST, OLLAMA_FLASH_ATTENTION, OLLAMA_KV_CACHE_TYPE,
// OLLAMA_CONTEXT_LENGTH, OLLAMA_KEEP_ALIVE and KELVANE_SIM_REALTIME.
ServerConfig read_server_config();

// OLLAMA_HOST's forms: "host", "host:port", ":port", "http://host[:port]".
void parse_ollama_host(const std::string& value, ServerConfig& config);

}  // namespace sim
