// What a failed `ollama create` is reported with: its own "Error: ..." line,
// without the progress display it draws on standard error before it.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "apply/apply.hpp"

namespace kelvane::apply {
namespace {

// One redraw of the progress list: synchronised update on, cursor hidden,
// back to the start of the list, each line drawn and cleared to its end,
// cursor shown, synchronised update off.
std::string frame(const std::vector<std::string>& lines) {
  std::string out = "\x1b[?2026h\x1b[?25l";
  for (std::size_t i = 1; i < lines.size(); ++i) out += "\x1b[A";
  out += "\x1b[1G";
  for (std::size_t i = 0; i < lines.size(); ++i) {
    out += lines[i] + "\x1b[K";
    if (i + 1 < lines.size()) out += "\n";
  }
  return out + "\x1b[?25h\x1b[?2026l";
}

// The command's output up to its failure: frames redrawn in place with
// spinner characters (also by carriage return), then the end of the display.
std::string progress_display() {
  const std::string gathering = "gathering model components ";
  std::string out = frame({gathering + "\xe2\xa0\x8b"}) + frame({gathering + "\xe2\xa0\x99"});
  out += "\r" + gathering + "\xe2\xa0\xb9\x1b[K";
  out += frame({gathering, "pulling manifest \xe2\xa0\xb8"}) + frame({gathering, "pulling manifest \xe2\xa0\xbc"});
  return out + "\n";
}

TEST(CreateFailureText, IsTheCommandsMessageWithoutItsProgressDisplay) {
  struct Case {
    const char* name;
    std::string err;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"the real command's output", progress_display() + "Error: pull model manifest: file does not exist\n",
       "Error: pull model manifest: file does not exist"},
      {"ended by CR LF", progress_display() + "Error: disk full\r\n", "Error: disk full"},
      {"a message of several lines keeps them", progress_display() + "Error: bad Modelfile:\nline 2: no FROM\n",
       "Error: bad Modelfile:\nline 2: no FROM"},
      {"indented and surrounded by blank lines", "\n  Error: boom  \n\n", "Error: boom"},
      {"only the first Error line starts the message", "Error: one\nError: two\n", "Error: one\nError: two"},
      {"'Error: ' inside a line starts nothing", "warning: Error: later\n", "warning: Error: later"},
      {"no Error line: the output without its sequences",
       progress_display() + "\x1b]0;ollama\x07killed\n",
       "gathering model components \npulling manifest \xe2\xa0\xbc\nkilled"},
      {"plain output is trimmed only", "  out of space\n", "out of space"},
      {"bytes that are no UTF-8 are replaced", "Error: caf\xe9\n", "Error: caf\xef\xbf\xbd"},
      {"nothing written", "", ""},
      {"only the display", progress_display(), "gathering model components \npulling manifest \xe2\xa0\xbc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(create_failure_text(c.err), c.want);
  }
}

}  // namespace
}  // namespace kelvane::apply
