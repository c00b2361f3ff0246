#include "platform/console.hpp"

#include <mutex>
#include <string>

#include "platform/console_sink.hpp"

namespace kelvane::platform {
namespace {

using detail::Stream;

// One lock for both streams so that a line of one never splits a line of the
// other. Both objects are never destroyed: worker threads may still write
// while the process ends.
struct ConsoleState {
  std::mutex lock;
  std::string pending_output;  // the part of standard output after its last newline
};

ConsoleState& state() {
  static ConsoleState* s = new ConsoleState;
  return *s;
}

}  // namespace

void out(std::string_view text) {
  ConsoleState& s = state();
  std::lock_guard guard(s.lock);
  const std::size_t newline = text.rfind('\n');
  if (newline == std::string_view::npos) {
    s.pending_output.append(text);
    return;
  }
  s.pending_output.append(text.substr(0, newline + 1));
  detail::write_stream(Stream::Output, s.pending_output);
  s.pending_output.assign(text.substr(newline + 1));
}

void err(std::string_view text) {
  ConsoleState& s = state();
  std::lock_guard guard(s.lock);
  detail::write_stream(Stream::Error, text);
}

void exit_process(int status) {
  ConsoleState& s = state();
  {
    std::lock_guard guard(s.lock);
    if (!s.pending_output.empty()) detail::write_stream(Stream::Output, s.pending_output);
    s.pending_output.clear();
  }
  detail::end_process(status);
}

}  // namespace kelvane::platform
