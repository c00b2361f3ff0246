// `kelvane profile` run as a child against the stand-ins: whole runs compared
// with stored outputs, and the paths that end early, warn or write files.
//
// The stored outputs are exact because the tests' machine description has no
// jitter. To rewrite them after a deliberate change of the output, run the
// test with KELVANE_UPDATE_GOLDEN=1 and review the diff.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "console_run.hpp"

namespace kelvane {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using testing::EnvChanges;
using testing::read_file;
using testing::replace_all;
using testing::request_lines;
using testing::run_kelvane;
using testing::start_server;
using testing::use_test_machine;

struct GoldenCase {
  const char* name;  // also the stem of the stored output in golden/
  const char* model;
  std::vector<std::string> extra_args;
  EnvChanges server_env;  // how the model server was started before the run
  const char* modelfile;  // what --emit must write
};

void PrintTo(const GoldenCase& c, std::ostream* os) { *os << c.name; }

class ProfileGolden : public ::testing::TestWithParam<GoldenCase> {};

TEST_P(ProfileGolden, DeepEmitRunMatchesItsStoredOutput) {
  const GoldenCase& c = GetParam();
  simtest::SimEnv sim;
  use_test_machine(sim);
  ASSERT_TRUE(start_server(sim, c.server_env));
  const std::string emit = (sim.state() / "recommended.Modelfile").string();

  std::vector<std::string> args = {"profile", c.model, "--deep", "--emit", emit};
  args.insert(args.end(), c.extra_args.begin(), c.extra_args.end());
  const simtest::RunResult r = run_kelvane(sim, args);

  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(read_file(emit), c.modelfile);

  // The one run-dependent text is the folder of the --emit path.
  const std::string actual = replace_all(r.out, sim.state().string(), "<STATE>");
  const std::string golden = std::string(KELVANE_GOLDEN_DIR) + "/" + c.name + ".out";
  if (const char* update = std::getenv("KELVANE_UPDATE_GOLDEN"); update && std::string(update) == "1") {
    testing::write_file(golden, actual);
    std::cout << "rewrote " << golden << "\n";
    return;
  }
  const std::optional<std::string> expected = read_file(golden);
  ASSERT_TRUE(expected) << "missing " << golden << " (run with KELVANE_UPDATE_GOLDEN=1 to create it)";
  EXPECT_EQ(actual, *expected);
}

INSTANTIATE_TEST_SUITE_P(
    Scenarios, ProfileGolden,
    ::testing::Values(
        // No stated context length (the report shows "?", the ladder tops out
        // at 32768), every size on the GPU, f16 wins the A/B.
        GoldenCase{"fits_everywhere", "tinychat:1b", {}, {}, "FROM tinychat:1b\nPARAMETER num_ctx 32768\n"},
        // Spills from 65536 on, a reasoning model, so the report carries the
        // truncation and think-control findings and the serving-layer lines.
        GoldenCase{"spills_and_thinks", "qwen3.5:9b", {}, {}, "FROM qwen3.5:9b\nPARAMETER num_ctx 32768\n"},
        // The server already runs with a q8_0 cache, so the sweep keeps
        // 131072 on the GPU; at that size the stock f16 cache spills and
        // q8_0 wins the A/B.
        GoldenCase{"q8_0_wins",
                   "llama3.1:8b",
                   {"--ctx", "8192,131072", "--gen-tokens", "24"},
                   {{"OLLAMA_KV_CACHE_TYPE", "q8_0"}, {"OLLAMA_FLASH_ATTENTION", "1"}},
                   "FROM llama3.1:8b\nPARAMETER num_ctx 131072\n"}),
    [](const ::testing::TestParamInfo<GoldenCase>& info) { return std::string(info.param.name); });

// The paths that no stored output shows.
struct EdgeCase {
  const char* name;
  const char* model;
  std::vector<std::string> args;  // after the model; "<EMIT>" stands for the --emit path
  const char* faults;             // faults.json for the server stand-in, or nullptr
  const char* existing_emit;      // bytes at the --emit path before the run, or nullptr
  int status;
  std::vector<std::string> out_has;
  std::vector<std::string> out_lacks;
  std::string err_prefix;  // standard error starts with this ("" means: is empty)
  std::vector<std::string> err_has;
  const char* emitted;  // what the --emit path holds afterwards, or nullptr: nothing there
};

TEST(ProfileCommand, EdgeCases) {
  const std::vector<EdgeCase> cases = {
      {"--ctx is swept exactly as given, repeats and order kept",
       "tinychat:1b", {"--ctx", "4096,4096", "--ctx", "2048"}, nullptr, nullptr, 0,
       {"[kelvane] context ladder: [4096, 4096, 2048]  (native max 32768)\n",
        // The repeat finds the model loaded at that size already.
        "    load s\n"
        "      4096        100%       209.9       0.8\n"
        "      4096        100%       209.9       0.0\n"
        "      2048        100%       209.9       0.7\n"
        "  prefill : ~"},
       {}, "", {}, nullptr},
      {"without --deep the KV-cache types are not checked",
       "tinychat:1b", {"--ctx", "2048", "--kv-types", "q8 0"}, nullptr, nullptr, 0,
       {"    PARAMETER num_ctx 2048\n"}, {"--deep"}, "", {}, nullptr},
      {"--emit into a missing folder warns and ends with 0",
       "tinychat:1b", {"--emit", "<STATE>/missing/out.Modelfile"}, nullptr, nullptr, 0,
       {"    PARAMETER num_ctx 32768\n"}, {"wrote recommended Modelfile"},
       "\n[kelvane] failed to write <STATE>/missing/out.Modelfile: ", {"No such file or directory"}, nullptr},
      {"--emit replaces an existing file whole",
       "tinychat:1b", {"--ctx", "2048", "--emit", "<EMIT>"}, nullptr,
       "FROM something:else\nPARAMETER num_ctx 999999\nPARAMETER temperature 0.1\n", 0,
       {"[kelvane] context ladder: [2048]  (native max 32768)\n",
        "\n[kelvane] wrote recommended Modelfile -> <EMIT>\n"},
       {}, "", {}, "FROM tinychat:1b\nPARAMETER num_ctx 2048\n"},
      {"a failing sample ends the run before the report",
       "tinychat:1b", {"--emit", "<EMIT>"}, R"({"/api/chat": {"status": 500, "body": "{\"error\":\"no runner\"}"}})",
       nullptr, 1,
       {"[kelvane] benchmarking (this loads the model at each size) ...\n"}, {"kelvane report"},
       "error during benchmark: chat @ ctx 2048: ", {"no runner"}, nullptr},
      {"a failing prefill sample ends the run too",
       "tinychat:1b", {"--ctx", "2048,8192"},
       R"({"/api/chat": {"status": 500, "body": "{\"error\":\"out of memory\"}", "after": 2}})", nullptr, 1,
       {}, {"kelvane report"},
       "error during benchmark: prefill sample: ", {"out of memory"}, nullptr},
  };
  for (const EdgeCase& c : cases) {
    SCOPED_TRACE(c.name);
    simtest::SimEnv sim;
    use_test_machine(sim);
    if (c.faults) sim.write("faults.json", c.faults);
    ASSERT_TRUE(start_server(sim));
    const std::string state = sim.state().string();
    const std::string emit = state + "/out.Modelfile";
    if (c.existing_emit) testing::write_file(emit, c.existing_emit);

    std::vector<std::string> args = {"profile", c.model};
    for (const std::string& a : c.args) {
      args.push_back(replace_all(replace_all(a, "<EMIT>", emit), "<STATE>", state));
    }
    const simtest::RunResult r = run_kelvane(sim, args);
    const std::string out = replace_all(replace_all(r.out, emit, "<EMIT>"), state, "<STATE>");
    const std::string err = replace_all(r.err, state, "<STATE>");

    EXPECT_EQ(r.exit_code, c.status);
    EXPECT_THAT(out, StartsWith("[kelvane] probing hardware + model '" + std::string(c.model) + "' ...\n"));
    for (const std::string& piece : c.out_has) EXPECT_THAT(out, HasSubstr(piece));
    for (const std::string& piece : c.out_lacks) EXPECT_THAT(out, Not(HasSubstr(piece)));
    if (c.err_prefix.empty()) {
      EXPECT_EQ(err, "");
    } else {
      EXPECT_THAT(err, StartsWith(c.err_prefix));
      EXPECT_EQ(err.back(), '\n');
      // One message line (the --emit warning starts with an empty line).
      EXPECT_EQ(err.find('\n', c.err_prefix.front() == '\n' ? 1 : 0), err.size() - 1) << err;
    }
    for (const std::string& piece : c.err_has) EXPECT_THAT(err, HasSubstr(piece));
    if (c.emitted) {
      EXPECT_EQ(read_file(emit), c.emitted);
    } else {
      EXPECT_FALSE(std::filesystem::exists(emit));
    }
  }
}

// A model whose own context leaves the ladder empty (a stated 0, or a length
// whose low 32 bits are all 0): the run stops where the ladder is settled,
// before the ladder's progress lines and before any sample, and the message
// shows the stated length whole. A ladder named by --ctx is still swept.
TEST(ProfileCommand, AnEmptyLadderFromTheModelsOwnContextStopsBeforeTheSweep) {
  struct Case {
    std::string tag;
    std::string shown;  // the tag as the console shows it
    nlohmann::json context_length;
  };
  const Case cases[] = {
      {"zeroctx:1b", "zeroctx:1b", 0},
      {"ctx4g:1b", "ctx4g:1b", 4294967296ULL},
      {"zero\x1b[0m:1b", "zero\\u{1b}[0m:1b", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    simtest::SimEnv sim;
    use_test_machine(sim);
    const std::string machine_path = (sim.state() / "machine.json").string();
    nlohmann::json machine = nlohmann::json::parse(*read_file(machine_path));
    nlohmann::json model = machine["models"][0];
    model["name"] = c.tag;
    model["context_length"] = c.context_length;
    machine["models"].push_back(model);
    testing::write_file(machine_path, machine.dump());
    ASSERT_TRUE(start_server(sim));
    const std::string emit = (sim.state() / "out.Modelfile").string();

    const simtest::RunResult r = run_kelvane(sim, {"profile", c.tag, "--deep", "--emit", emit});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "[kelvane] probing hardware + model '" + c.shown + "' ...\n");
    EXPECT_EQ(r.err, "error: no context size to sweep: model '" + c.shown + "' states a native context of " +
                         c.context_length.dump() + " (pass --ctx)\n");
    EXPECT_EQ(request_lines(sim), std::vector<std::string>{"POST /api/show"});
    EXPECT_FALSE(std::filesystem::exists(emit));

    const simtest::RunResult named = run_kelvane(sim, {"profile", c.tag, "--ctx", "2048"});
    EXPECT_EQ(named.exit_code, 0) << named.err;
    EXPECT_THAT(named.out, HasSubstr("[kelvane] context ladder: [2048]  (native max 0)\n"));
    EXPECT_THAT(named.out, HasSubstr("    PARAMETER num_ctx 2048\n"));
  }
}

// A restart that fails inside the A/B: the server is restored, the A/B's
// error is a warning, no table follows, and --emit is still carried out.
TEST(ProfileCommand, AFailingAbWarnsRestoresAndTheModelfileIsStillWritten) {
  simtest::SimEnv sim;
  use_test_machine(sim);
  ASSERT_TRUE(start_server(sim));
  // The first start (for f16) is real; the one for q8_0 fails.
  sim.write("powershell.json",
            R"({"start": {"after": 1, "exit": 1, "stderr": "Start-Process : access denied\r\n"}})");
  const std::string emit = (sim.state() / "out.Modelfile").string();
  const simtest::RunResult r = run_kelvane(sim, {"profile", "tinychat:1b", "--ctx", "2048", "--deep", "--emit", emit});
  EXPECT_EQ(r.exit_code, 0);
  const std::string denied = "powershell failed: Start-Process : access denied";
  // The restore ran (and met the same failing start) before the A/B gave up.
  EXPECT_EQ(r.err, "[kelvane] WARNING: failed to restore default Ollama state: " + denied +
                       "\n[kelvane] deep A/B failed: " + denied + "\n");
  EXPECT_THAT(r.out, HasSubstr("[kelvane] --deep: restarting Ollama with KV=f16 ...\n"
                               "[kelvane] --deep: restarting Ollama with KV=q8_0 ...\n"));
  EXPECT_THAT(r.out, Not(HasSubstr("KV cache A/B  (")));
  EXPECT_THAT(r.out, HasSubstr("\n[kelvane] wrote recommended Modelfile -> " + emit + "\n"));
  EXPECT_EQ(read_file(emit), "FROM tinychat:1b\nPARAMETER num_ctx 2048\n");
  std::vector<std::string> kinds;
  for (const nlohmann::json& call : sim.lines("powershell-calls.jsonl")) {
    if (call["kind"] == "stop" || call["kind"] == "start") kinds.push_back(call["kind"]);
  }
  EXPECT_EQ(kinds, (std::vector<std::string>{"stop", "start", "stop", "start", "stop", "start"}));
}

// A mistyped KV-cache type ends the run before the model server is asked
// anything: no sweep to wait through, no restart, nothing written.
TEST(ProfileCommand, AMistypedKvTypeEndsTheRunBeforeItStarts) {
  simtest::SimEnv sim;
  ASSERT_TRUE(start_server(sim));
  const std::string emit = (sim.state() / "out.Modelfile").string();
  const simtest::RunResult r =
      run_kelvane(sim, {"profile", "tinychat:1b", "--deep", "--kv-types", "f16,q8 0", "--emit", emit});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "error: invalid KV cache type 'q8 0' (expected a token like q8_0)\n");
  EXPECT_TRUE(request_lines(sim).empty());
  EXPECT_FALSE(std::filesystem::exists(sim.state() / "powershell-calls.jsonl"));
  EXPECT_FALSE(std::filesystem::exists(emit));

  // Control characters in the type are shown escaped.
  const simtest::RunResult escaped = run_kelvane(sim, {"profile", "tinychat:1b", "--deep", "--kv-types", "q\x1b[0m"});
  EXPECT_EQ(escaped.exit_code, 1);
  EXPECT_EQ(escaped.err, "error: invalid KV cache type 'q\\u{1b}[0m' (expected a token like q8_0)\n");
}

TEST(ProfileCommand, AModelTheServerDoesNotKnowMakesNoHardwareQueryAndNoChat) {
  simtest::SimEnv sim;
  ASSERT_TRUE(start_server(sim));
  const std::string emit = (sim.state() / "out.Modelfile").string();
  const simtest::RunResult r = run_kelvane(sim, {"profile", "nope:1b", "--deep", "--emit", emit});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "[kelvane] probing hardware + model 'nope:1b' ...\n");
  EXPECT_EQ(r.err, "error: cannot read model 'nope:1b': status 404 Not Found: {\"error\":\"model 'nope:1b' not found\"}\n");
  EXPECT_FALSE(std::filesystem::exists(emit));
  EXPECT_EQ(request_lines(sim), std::vector<std::string>{"POST /api/show"});
  EXPECT_FALSE(std::filesystem::exists(sim.state() / "powershell-calls.jsonl"));
}

// A model whose tag and family hold control characters, served by the
// stand-in: every console line shows them escaped, padded by what is shown.
TEST(ConsoleText, ControlCharactersFromTheServerReachTheConsoleEscaped) {
  simtest::SimEnv sim;
  use_test_machine(sim);
  const std::string machine_path = (sim.state() / "machine.json").string();
  nlohmann::json machine = nlohmann::json::parse(*read_file(machine_path));
  nlohmann::json model;
  for (const nlohmann::json& m : machine["models"]) {
    if (m["name"] == "tinychat:1b") model = m;
  }
  ASSERT_FALSE(model.is_null());
  const std::string tag = "red\x1b[31m:1b";
  const std::string shown = "red\\u{1b}[31m:1b";
  model["name"] = tag;
  model["family"] = "llama\x07\xc2\x9b";
  machine["models"].push_back(model);
  testing::write_file(machine_path, machine.dump());
  ASSERT_TRUE(start_server(sim));

  const auto no_raw_controls = [](const std::string& text) {
    return text.find_first_of("\x1b\x07") == std::string::npos && text.find("\xc2\x9b") == std::string::npos;
  };

  const simtest::RunResult list = run_kelvane(sim, {"list"});
  EXPECT_EQ(list.exit_code, 0);
  EXPECT_THAT(list.out, HasSubstr("\n  " + shown + std::string(28 - shown.size(), ' ') + " 0.7 GB\n"));
  EXPECT_TRUE(no_raw_controls(list.out)) << list.out;

  const simtest::RunResult profile = run_kelvane(sim, {"profile", tag, "--ctx", "2048"});
  EXPECT_EQ(profile.exit_code, 0) << profile.err;
  for (const std::string& piece :
       {"[kelvane] probing hardware + model '" + shown + "' ...\n", "\n=== kelvane report: " + shown + " ===\n",
        std::string("  Family  : llama\\u{7}\\u{9b}\n"), "    FROM " + shown + "\n"}) {
    EXPECT_THAT(profile.out, HasSubstr(piece));
  }
  EXPECT_TRUE(no_raw_controls(profile.out)) << profile.out;

  // Errors on standard error too: the tag the server does not know, echoed
  // by the message and by the server's own reply.
  const simtest::RunResult unknown = run_kelvane(sim, {"profile", "no\x1b[0m:1b"});
  EXPECT_EQ(unknown.exit_code, 1);
  EXPECT_THAT(unknown.err, StartsWith("error: cannot read model 'no\\u{1b}[0m:1b': "));
  EXPECT_TRUE(no_raw_controls(unknown.err)) << unknown.err;

  const simtest::RunResult apply = run_kelvane(sim, {"apply", tag, "--num-ctx", "2048"});
  EXPECT_EQ(apply.exit_code, 1);
  EXPECT_EQ(apply.out, "[kelvane] applying: " + shown + " -> red\\u{1b}[31m-tuned, num_ctx 2048\n");
  EXPECT_TRUE(no_raw_controls(apply.err)) << apply.err;
}

// Lines that outside texts try to forge: a KV-cache type in a fatal line,
// a server's error body in a fatal message.
TEST(ConsoleText, TextsFromOutsideStartNoLineOfTheirOwn) {
  const auto later_lines_marked = [](const std::string& text) {
    if (!text.ends_with('\n')) return false;
    // Each line feed but the one that ends the message.
    for (std::size_t lf = text.find('\n'); lf + 1 < text.size(); lf = text.find('\n', lf + 1)) {
      if (text.compare(lf + 1, 6, "    | ") != 0) return false;
    }
    return true;
  };
  simtest::SimEnv sim;
  use_test_machine(sim);
  ASSERT_TRUE(start_server(sim));

  sim.write("faults.json",
            R"({"/api/chat": {"status": 500, "body": "no runner\r\nerror during benchmark: forged\n"}})");
  const simtest::RunResult bench = run_kelvane(sim, {"profile", "tinychat:1b", "--ctx", "2048"});
  EXPECT_EQ(bench.exit_code, 1);
  EXPECT_THAT(bench.err, StartsWith("error during benchmark: chat @ ctx 2048: "));
  EXPECT_THAT(bench.err, HasSubstr("no runner\n    | error during benchmark: forged"));
  EXPECT_TRUE(later_lines_marked(bench.err)) << bench.err;
  std::filesystem::remove(sim.state() / "faults.json");

  // A type from the command line is checked before anything runs; its line
  // feed is shown escaped in the fatal line.
  const std::string forged = "[kelvane] dashboard on http://0.0.0.0:80";
  const simtest::RunResult deep =
      run_kelvane(sim, {"profile", "tinychat:1b", "--ctx", "2048", "--deep", "--kv-types", "x\n" + forged});
  EXPECT_EQ(deep.exit_code, 1) << deep.err;
  EXPECT_EQ(deep.out, "");
  EXPECT_EQ(deep.err, "error: invalid KV cache type 'x\\n" + forged + "' (expected a token like q8_0)\n");
}

}  // namespace
}  // namespace kelvane
