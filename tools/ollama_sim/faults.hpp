#pragma once
// Fault knobs for the server, read from faults.json in the state folder on every
// request so a test can change them while the server runs. Top-level keys that
// start with "/" name a path:
//   {"/api/chat": {"status": 500, "body": "...", "content_type": "...",
//                  "delay_ms": 250, "truncate": true, "close_mid_reply": true,
//                  "after": 2, "times": 1}}
// "after" skips that many matching requests (counted per server process),
// "times" limits how many are hit after that (absent: all).

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace sim {

struct PathFault {
  std::optional<int> status;
  std::optional<std::string> body;
  std::string content_type = "application/json; charset=utf-8";
  std::int64_t delay_ms = 0;
  bool truncate = false;         // full Content-Length announced, half the body sent, connection closed
  bool close_mid_reply = false;  // chunked reply cut after half the body, no final chunk
};

class FaultBook {
 public:
  // The fault for this request to `path`, if one applies; counts the request.
  std::optional<PathFault> next(const std::string& path);

 private:
  std::mutex mu_;
  std::map<std::string, std::int64_t> seen_;
};

// The whole faults.json, or an empty object when absent or unreadable.
nlohmann::json read_faults();

}  // namespace sim
