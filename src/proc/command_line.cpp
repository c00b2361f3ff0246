#include "proc/command_line.hpp"

#include <cstddef>

namespace kelvane::proc {

std::string quote_windows_arg(std::string_view arg) {
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string_view::npos) return std::string(arg);

  std::string out = "\"";
  std::size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      // 2n+1 backslashes before a quote read back as n backslashes and a literal quote.
      out.append(2 * backslashes + 1, '\\');
    } else {
      // Backslashes not followed by a quote are taken literally.
      out.append(backslashes, '\\');
    }
    backslashes = 0;
    out += c;
  }
  // The closing quote follows: 2n backslashes read back as n and leave the quote closing.
  out.append(2 * backslashes, '\\');
  out += '"';
  return out;
}

std::string windows_command_line(std::string_view program, const std::vector<std::string>& args) {
  std::string line;
  // The program name ends at the first blank unless quoted; it cannot hold a
  // quote (no Windows file name does), and backslashes in it are literal.
  if (program.empty() || program.find_first_of(" \t") != std::string_view::npos) {
    line += '"';
    line += program;
    line += '"';
  } else {
    line += program;
  }
  for (const std::string& arg : args) {
    line += ' ';
    line += quote_windows_arg(arg);
  }
  return line;
}

}  // namespace kelvane::proc
