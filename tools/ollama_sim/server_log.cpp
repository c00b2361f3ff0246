/*
 * Writes each log line to standard error. Once start has run with a state folder, each line is
 * also appended to server.log there. start shifts the earlier logs up one place, keeping five, and
 * then empties server.log, so lines logged before start reach standard error only.
 */
#include "server_log.hpp"

#include <cstdio>
#include <filesystem>

#include "state.hpp"
#include "timefmt.hpp"

namespace sim {

void ServerLog::start() {
  auto dir = state_dir();
  if (!dir) return;
  std::error_code ec;
  // Counting down from 5 moves server-4.log onto server-5.log before server-3.log takes its place,
  // so only the oldest log is overwritten.
  for (int i = 5; i >= 1; --i) {
    auto from = *dir / (i == 1 ? std::string("server.log") : "server-" + std::to_string(i - 1) + ".log");
    auto to = *dir / ("server-" + std::to_string(i) + ".log");
    if (std::filesystem::exists(from, ec)) std::filesystem::rename(from, to, ec);
  }
  file_ = (*dir / state_files::server_log).string();
  write_text_file(*file_, "");
}

void ServerLog::slog(const std::string& level, const std::string& source, const std::string& msg) {
  raw("time=" + slog_time(Clock::now()) + " level=" + level + " source=" + source + " " + msg);
}

void ServerLog::raw(const std::string& line) {
  std::lock_guard<std::mutex> lock(mu_);
  std::string text = line + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
  if (file_) write_text_file(*file_, text, true);
}

}  // namespace sim
