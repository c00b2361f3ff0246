// The built program run as a child: which stream each outcome goes to, the
// exit statuses, and the process-level paths (program name, runtime start).

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "child.hpp"

namespace kelvane {
namespace {

using testing::ChildOptions;
using testing::ChildResult;
using testing::run_child;

enum class Stream { Out, Err };

struct Case {
  const char* name;
  std::vector<std::string> args;
  int status;
  Stream stream;         // the one stream that gets text; the other stays empty
  std::string fragment;  // must be part of that text
};

// Runs the built binary once per case and checks the exit status, which stream got the text, and
// that the other stream stayed empty. Help goes to stdout with status 0, usage errors go to stderr
// with 2, and a bare run prints help on stderr with 2.
TEST(KelvaneBinary, StatusesStreamsAndTexts) {
  const std::vector<Case> cases = {
      {"no arguments", {}, 2, Stream::Err, "\nUsage: kelvane [OPTIONS] <COMMAND>\n\nCommands:\n"},
      {"--help", {"--help"}, 0, Stream::Out, "Probe, benchmark, and auto-tune Ollama models\n"},
      {"-h after a command", {"list", "-h"}, 0, Stream::Out, "Usage: kelvane list [OPTIONS]\n"},
      {"help command", {"help"}, 0, Stream::Out, "  help     Print this message or the help of the given subcommand(s)\n"},
      {"help for a command", {"help", "apply"}, 0, Stream::Out, "  <MODEL>                  Source model tag\n"},
      {"help with defaults", {"profile", "--help"}, 0, Stream::Out, "[default: f16,q8_0]"},
      {"--help before a value missing at the end", {"list", "--help", "--ollama"}, 0, Stream::Out,
       "Usage: kelvane list [OPTIONS]\n"},
      {"-h first, then a value missing at the end", {"-h", "list", "--ollama"}, 0, Stream::Out,
       "Usage: kelvane [OPTIONS] <COMMAND>\n"},
      {"--help where a value belongs", {"profile", "m", "--emit", "--help"}, 0, Stream::Out,
       "Usage: kelvane profile [OPTIONS] <MODEL>\n"},
      {"unknown option", {"--verbose", "list"}, 2, Stream::Err, "'--verbose'"},
      {"no version option", {"--version"}, 2, Stream::Err, "'--version'"},
      {"unknown command", {"bench"}, 2, Stream::Err, "'bench'"},
      {"missing MODEL", {"profile"}, 2, Stream::Err, "<MODEL>"},
      {"missing value", {"list", "--ollama"}, 2, Stream::Err, "'--ollama <OLLAMA>'"},
      {"ctx out of range", {"profile", "m", "--ctx", "4294967296"}, 2, Stream::Err, "'4294967296'"},
      {"ctx of 0", {"profile", "m", "--ctx", "0"}, 2, Stream::Err, "0 is not in 1..=4294967295"},
      {"num-ctx of 0", {"apply", "m", "--num-ctx", "0"}, 2, Stream::Err, "0 is not in 1..=4294967295"},
      {"not a number", {"profile", "m", "--gen-tokens", "12abc"}, 2, Stream::Err, "'12abc'"},
      {"port out of range", {"serve", "--port", "65536"}, 2, Stream::Err, "'65536'"},
      {"second --kv-type", {"apply", "m", "--kv-type", "a", "--kv-type", "b"}, 2, Stream::Err, "'--kv-type <KV_TYPE>'"},
      {"value for --deep", {"profile", "m", "--deep=x"}, 2, Stream::Err, "'--deep'"},
      {"option but no command", {"--ollama", "X"}, 2, Stream::Err, "requires a subcommand"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // KELVANE_BINARY names the built program; each case runs as a separate child process.
    const ChildResult r = run_child(KELVANE_BINARY, c.args);
    EXPECT_EQ(r.status, c.status);
    const std::string& text = c.stream == Stream::Out ? r.out : r.err;
    const std::string& other = c.stream == Stream::Out ? r.err : r.out;
    EXPECT_NE(text.find(c.fragment), std::string::npos) << text;
    EXPECT_EQ(other, "");
    // Usage errors carry a fixed frame around their message. The run with no arguments is left out
    // because it exits 2 with the plain help instead.
    if (c.status == 2 && !c.args.empty()) {
      // rfind from position 0 can only match at the start, so this checks the prefix.
      EXPECT_EQ(text.rfind("error: ", 0), 0u) << text;
      EXPECT_NE(text.find("\n\nUsage: kelvane"), std::string::npos) << text;
      EXPECT_NE(text.find("\n\nFor more information, try '--help'.\n"), std::string::npos) << text;
    }
  }
}

// The flows themselves are tested against the stand-ins (console_flow_test);
// here only that a progress line goes to stdout and the fatal line to stderr.
TEST(KelvaneBinary, ProfileAndApplyEndOnTheirFatalLines) {
  // Each case expects exactly one progress line on stdout and one fatal line on stderr that starts
  // with err_prefix.
  struct FlowCase {
    const char* name;
    std::vector<std::string> args;
    std::string out;
    std::string err_prefix;
  };
  // Port 9 on the loopback address serves as a URL where the send fails. The apply case fails on
  // its KV type before any request is made.
  const std::vector<FlowCase> cases = {
      {"profile with no server", {"--ollama", "http://127.0.0.1:9", "profile", "m"},
       "[kelvane] probing hardware + model 'm' ...\n", "error: cannot read model 'm': /api/show send: "},
      {"apply with an invalid KV type", {"--ollama", "http://127.0.0.1:9", "apply", "m", "--num-ctx", "1", "--kv-type", "a b"},
       "[kelvane] applying: m -> m-tuned, num_ctx 1\n",
       "apply failed: invalid KV cache type 'a b' (expected a token like q8_0)\n"},
  };
  for (const FlowCase& c : cases) {
    SCOPED_TRACE(c.name);
    const ChildResult r = run_child(KELVANE_BINARY, c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err.rfind(c.err_prefix, 0), 0u) << r.err;
    // The first newline is the last character, so the fatal message is exactly one line.
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
  }
}

// An argument that is not UTF-8 ends the run in the parser, before the
// command has sent anything to the server that --ollama names.
TEST(KelvaneBinary, AnArgumentThatIsNotUtf8EndsTheRunBeforeAnyRequest) {
  // Counts every request the local server receives. It is atomic because the server thread
  // increments it while the test thread reads it at the end.
  std::atomic<int> requests{0};
  httplib::Server server;
  // The pre-routing handler answers every request itself with 404, so any request at all is
  // counted, whatever its path.
  server.set_pre_routing_handler([&requests](const httplib::Request&, httplib::Response& res) {
    ++requests;
    res.status = 404;
    return httplib::Server::HandlerResponse::Handled;
  });
  // bind_to_any_port picks a free port on the loopback address and returns it, so concurrent test
  // runs do not collide.
  const int port = server.bind_to_any_port("127.0.0.1");
  // listen_after_bind blocks, so it runs on its own thread; the loop below waits until the server
  // is running before any child starts.
  std::thread thread([&server] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const std::string url = "http://127.0.0.1:" + std::to_string(port);

  // The bad bytes sit in the profile model, in a list item, and in the apply model, each run with
  // --ollama pointing at the counting server.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"--ollama", url, "profile", "\xff\xfe"}, "error: invalid value '\\xFF\\xFE' for '<MODEL>': not valid UTF-8\n"},
      {{"--ollama", url, "profile", "m", "--kv-types", "f16,\xff"},
       "error: invalid value 'f16,\\xFF' for '--kv-types <KV_TYPES>': not valid UTF-8\n"},
      {{"--ollama", url, "apply", "m\xff", "--num-ctx", "1"},
       "error: invalid value 'm\\xFF' for '<MODEL>': not valid UTF-8\n"},
  };
  for (const auto& [args, first_line] : cases) {
    SCOPED_TRACE(first_line);
    const ChildResult r = run_child(KELVANE_BINARY, args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    // Only the first line is compared; the usage text follows it.
    EXPECT_EQ(r.err.substr(0, r.err.find('\n') + 1), first_line);
  }
  // stop ends listen_after_bind so the thread can be joined before the count is read.
  server.stop();
  thread.join();
  EXPECT_EQ(requests.load(), 0);
}

TEST(KelvaneBinary, UsageNamesTheProgramByTheFileNameOfItsFirstArgument) {
  ChildOptions options;
  // Only the file name of argv[0] appears in the usage line, extension included.
  options.argv0 = "/opt/tools/kelvane.exe";
  const ChildResult r = run_child(KELVANE_BINARY, {"list", "--bogus"}, options);
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("\nUsage: kelvane.exe list [OPTIONS]\n"), std::string::npos) << r.err;
}

TEST(KelvaneBinary, ARuntimeThatCannotStartEndsWithStatus101) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer runtime needs descriptors of its own to report anything";
#endif
  // With four descriptors the I/O machinery gets its first one and not the rest.
  ChildOptions options;
  options.max_open_files = 4;
  const ChildResult r = run_child(KELVANE_BINARY, {"--help"}, options);
  // Status 101 with a runtime-build message on stderr is how the program ends when its runtime
  // cannot be created.
  EXPECT_EQ(r.status, 101) << r.err;
  EXPECT_NE(r.err.find("Failed building the Runtime: "), std::string::npos) << r.err;
  EXPECT_EQ(r.out, "");  // nothing was parsed, so no help either
}

}  // namespace
}  // namespace kelvane
