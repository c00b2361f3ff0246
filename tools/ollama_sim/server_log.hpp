#pragma once
// The server's log: leveled lines, request lines and runner lines, written
// to standard error and, with a state folder, to server.log there (rotated to
// server-1.log ... server-5.log at each start, as the Windows app does).

#include <mutex>
#include <optional>
#include <string>

namespace sim {

class ServerLog {
 public:
  // Rotates the previous logs of the state folder and opens a fresh server.log.
  void start();
  // "time=... level=LEVEL source=SOURCE " + msg.
  void slog(const std::string& level, const std::string& source, const std::string& msg);
  // A line written as it is (runner output, request lines).
  void raw(const std::string& line);

 private:
  std::mutex mu_;
  std::optional<std::string> file_;
};

}  // namespace sim
