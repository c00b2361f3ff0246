/*
 * Checks that quote_windows_arg and windows_command_line build command lines that the Windows
 * splitting rules turn back into the same arguments. A local splitter mirrors those rules. The
 * round-trip test joins a program and many awkward arguments, splits the result and expects the
 * program followed by the arguments. The table test pins the exact quoted text for single
 * arguments.
 */
#include "proc/command_line.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace kelvane::proc {
namespace {

// Splits a command line back into arguments by the rules of the Microsoft C
// runtime (2008 and later) and CommandLineToArgvW; the program name is read
// up to the next quote or blank, without escapes.
std::vector<std::string> split_like_windows(std::string_view line) {
  std::vector<std::string> out;
  std::size_t i = 0;
  std::string program;
  if (i < line.size() && line[i] == '"') {
    // With no closing quote, close is npos, so the length is huge and substr keeps the rest of the
    // line; i then moves to the end.
    std::size_t close = line.find('"', i + 1);
    program = std::string(line.substr(i + 1, close - i - 1));
    i = close == std::string_view::npos ? line.size() : close + 1;
  } else {
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') program += line[i++];
  }
  out.push_back(program);
  for (;;) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i >= line.size()) break;
    std::string arg;
    bool quoted = false;
    while (i < line.size()) {
      char c = line[i];
      if (!quoted && (c == ' ' || c == '\t')) break;
      // Backslashes are special only before a quote: 3 then a quote give one backslash and a
      // literal quote, while 2 give one backslash and leave the quote to toggle quoting below.
      if (c == '\\') {
        std::size_t n = 0;
        while (i < line.size() && line[i] == '\\') ++n, ++i;
        if (i < line.size() && line[i] == '"') {
          arg.append(n / 2, '\\');
          if (n % 2 == 1) {
            arg += '"';
            ++i;
          }
        } else {
          arg.append(n, '\\');
        }
        // Continue without consuming an unescaped quote, so the next pass treats it as a
        // delimiter.
        continue;
      }
      if (c == '"') {
        if (quoted && i + 1 < line.size() && line[i + 1] == '"') {
          arg += '"';  // "" inside quotes: a literal quote
          i += 2;
          continue;
        }
        quoted = !quoted;
        ++i;
        continue;
      }
      arg += c;
      ++i;
    }
    // Pushed even when empty, so a bare pair of quotes yields an empty argument instead of
    // nothing.
    out.push_back(arg);
  }
  return out;
}

TEST(QuoteWindowsArg, WritesTheExpectedForm) {
  struct Row {
    const char* name;
    std::string arg;
    std::string want;
  };
  // Quoting is needed for empty text, blanks, tabs, line feeds, vertical tabs or quotes;
  // backslashes are doubled only before a quote or before the closing quote they would otherwise
  // escape.
  const Row rows[] = {
      {"plain stays bare", "-NoProfile", "-NoProfile"},
      {"empty is quoted", "", R"("")"},
      {"blank", "a b", R"("a b")"},
      {"tab", "a\tb", "\"a\tb\""},
      {"line feed", "a\nb", "\"a\nb\""},
      {"vertical tab", "a\vb", "\"a\vb\""},
      {"lone backslashes stay single", R"(C:\dir\x)", R"(C:\dir\x)"},
      {"trailing backslash, bare", R"(C:\dir\)", R"(C:\dir\)"},
      {"trailing backslash, quoted", R"(C:\my dir\)", R"("C:\my dir\\")"},
      {"embedded quote", R"(say "hi")", R"("say \"hi\"")"},
      {"backslash before quote", R"(a\"b)", R"("a\\\"b")"},
      {"two backslashes before quote", R"(a\\"b)", R"("a\\\\\"b")"},
      {"only a quote", R"(")", R"("\"")"},
      {"single quotes and braces alone stay bare", "{'x'}", "{'x'}"},
      {"powershell script", R"($v = 'a b'; if ($v) { "ok\" }")", R"("$v = 'a b'; if ($v) { \"ok\\\" }\"")"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(quote_windows_arg(row.arg), row.want);
  }
}

TEST(WindowsCommandLine, SplitsBackIntoTheSameArguments) {
  // Covers empty and blank-only arguments, trailing backslashes, embedded quotes, control
  // characters and UTF-8 bytes.
  const std::vector<std::string> args = {
      "-NoProfile",
      "-Command",
      R"($best=0; Get-ChildItem 'HKLM:\SYSTEM\Class\{4d36e968}' | ForEach-Object { $v=$_.'x'; if ($v -gt $best) { $best=$v } })",
      "",
      "a b",
      R"(trailing\)",
      R"(trailing blank \)",
      R"(trailing two \\)",
      R"(\\server\share\)",
      R"("quoted")",
      R"(\"escaped\")",
      R"(mixed 'single' and "double")",
      "line one\nline two\r\n",
      "tab\tand\vvtab",
      "caf\xC3\xA9 \xE2\x80\x94 ok",
      "   ",
      R"("")",
      R"(\)",
  };
  struct Row {
    const char* name;
    std::string program;
  };
  const Row rows[] = {
      {"bare program", "powershell"},
      {"program path with blanks", R"(C:\Program Files\Ollama\ollama.exe)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::string> want = {row.program};
    want.insert(want.end(), args.begin(), args.end());
    EXPECT_EQ(split_like_windows(windows_command_line(row.program, args)), want);
  }
}

TEST(WindowsCommandLine, JoinsWithSingleBlanks) {
  EXPECT_EQ(windows_command_line("ollama", {"create", "qwen3.5-tuned", "-f", R"(C:\Users\me\qwen3.5-tuned.Modelfile)"}),
            R"(ollama create qwen3.5-tuned -f C:\Users\me\qwen3.5-tuned.Modelfile)");
  // With no arguments the line is the program alone, with no trailing blank.
  EXPECT_EQ(windows_command_line("prog", {}), "prog");
}

}  // namespace
}  // namespace kelvane::proc
