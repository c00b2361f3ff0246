/*
 * Turns the environment into a ServerConfig once, at start. read_server_config reads each variable
 * and keeps the defaults for any that are unset, empty or unparsable. It hands OLLAMA_HOST to
 * parse_ollama_host, which strips a scheme and path and then splits host from port.
 */
#include "server_config.hpp"

#include <cstdlib>

#include "server_text.hpp"
#include "os.hpp"

namespace sim {

void parse_ollama_host(const std::string& value, ServerConfig& config) {
  std::string v = value;
  int default_port = 11434;
  if (v.rfind("http://", 0) == 0) {
    v = v.substr(7);
    default_port = 80;
  } else if (v.rfind("https://", 0) == 0) {
    v = v.substr(8);
    default_port = 443;
  }
  // Anything from the first slash on is dropped.
  if (auto slash = v.find('/'); slash != std::string::npos) v = v.substr(0, slash);
  std::string host = v, port;
  if (auto colon = v.rfind(':'); colon != std::string::npos) {
    host = v.substr(0, colon);
    port = v.substr(colon + 1);
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  config.host = host.empty() ? "127.0.0.1" : host;
  config.port = default_port;
  if (!port.empty()) {
    char* end = nullptr;
    long p = std::strtol(port.c_str(), &end, 10);
    // A port with trailing non-digits, or one outside 0 to 65535, falls back to 11434 and sets the
    // warning, even when a scheme is present.
    if (*end || p < 0 || p > 65535) {
      config.host_warning = "invalid port, using default port=" + port + " default=11434";
      config.port = 11434;
    } else {
      config.port = static_cast<int>(p);
    }
  }
}

ServerConfig read_server_config() {
  ServerConfig c;
  if (auto host = get_env("OLLAMA_HOST"); host && !host->empty()) parse_ollama_host(*host, c);
  c.flash_attention_env = get_env("OLLAMA_FLASH_ATTENTION");
  c.kv_cache_type_env = get_env("OLLAMA_KV_CACHE_TYPE");
  c.flash_attention = parse_flash_attention(c.flash_attention_env);
  c.kv = effective_kv_type(c.kv_cache_type_env, c.flash_attention, &c.kv_warning);
  if (auto ctx = get_env("OLLAMA_CONTEXT_LENGTH"); ctx && !ctx->empty()) {
    char* end = nullptr;
    unsigned long v = std::strtoul(ctx->c_str(), &end, 10);
    // Only a whole decimal from 1 to 4294967295 is taken; anything else leaves context_length
    // unset.
    if (!*end && v > 0 && v <= 0xffffffffUL) c.context_length = static_cast<unsigned>(v);
  }
  if (auto ka = get_env("OLLAMA_KEEP_ALIVE"); ka && !ka->empty()) {
    char* end = nullptr;
    long long secs = std::strtoll(ka->c_str(), &end, 10);
    // A bare number means seconds, so "300" gives 300e9 ns. Other text goes to
    // parse_duration_text, and a value that fails both keeps the 5m default.
    if (!*end) c.keep_alive_ns = secs * 1000000000LL;
    else if (auto d = parse_duration_text(*ka)) c.keep_alive_ns = *d;
  }
  if (auto rt = get_env("KELVANE_SIM_REALTIME"); rt && !rt->empty()) {
    c.realtime = std::strtod(rt->c_str(), nullptr);
    // The test also catches NaN, so zero, negative or NaN input all become 0.
    if (!(c.realtime > 0)) c.realtime = 0;
  }
  return c;
}

}  // namespace sim
