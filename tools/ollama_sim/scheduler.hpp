#pragma once
// The server's model runner: one loaded model at a time (loading another evicts
// it), reloaded when a request asks for another context size, expiring after
// keep_alive. Answers /api/chat and /api/ps from that state. Thread-safe.

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "machine.hpp"
#include "placement.hpp"
#include "registry.hpp"
#include "replies.hpp"
#include "server_config.hpp"
#include "timefmt.hpp"

namespace sim {

struct ChatOutcome {
  int status = 200;
  OJson reply;                     // the one object of a non-streamed reply, or the error object
  std::vector<OJson> stream_lines; // NDJSON lines of a streamed reply (status 200)
  bool streamed = false;
  std::int64_t busy_ns = 0;        // how long the real server would have worked on it
};

// A request body decoded the way the server's handler does; `error` set on failure.
struct ChatRequest {
  std::string model;
  std::vector<std::pair<std::string, std::string>> messages;  // role, content
  bool stream = true;
  std::optional<nlohmann::json> think;  // bool or level text, as sent
  std::optional<std::int64_t> num_ctx, num_predict;
  std::optional<std::int64_t> keep_alive_ns;
  int error_status = 0;
  std::string error;
};

ChatRequest parse_chat_request(const std::string& body);

// The real server's decode error text for a body nlohmann-json could not parse.
std::string decode_error_text(const std::string& body);

class Scheduler {
 public:
  using Log = std::function<void(const std::string& level, const std::string& msg)>;
  Scheduler(ServerConfig config, Machine machine, Log log);

  ChatOutcome chat(const Registry& registry, const std::string& body);
  OJson ps();

  const ServerConfig& config() const { return config_; }

 private:
  struct Runner {
    InstalledModel model;
    Placement placement;
    Clock::time_point expires_at;
    std::string last_prompt;
  };

  double jitter();
  void log_load(const Runner& r, double seconds);

  ServerConfig config_;
  Machine machine_;
  Log log_;
  std::mutex mu_;
  std::optional<Runner> runner_;
  std::uint64_t rng_;
};

}  // namespace sim
