// `kelvane apply` run as a child against the stand-ins: how the context size
// is settled, what is printed, and how failures end the run.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "console_run.hpp"

namespace kelvane {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::EnvChanges;
using testing::read_file;
using testing::request_lines;
using testing::run_kelvane;
using testing::start_server;
using testing::use_test_machine;

// The Modelfile goes to HOME; USERPROFILE would win over it.
EnvChanges home_in(const simtest::SimEnv& sim) {
  // Placing home under sim.state() lets the test read the written Modelfile back afterwards, as
  // the first test does with read_file.
  const std::filesystem::path home = sim.state() / "home";
  std::filesystem::create_directories(home);
  // USERPROFILE is mapped to no value instead of being left out, so whatever the parent process
  // holds for it cannot take precedence over HOME in the child.
  return {{"HOME", home.string()}, {"USERPROFILE", std::nullopt}};
}

// With --num-ctx given, no sweep runs and the output goes straight to the applying line. The tuned
// name is the text before ':' with "-tuned" appended, so qwen3.5:9b gives qwen3.5-tuned.
TEST(ApplyCommand, AGivenContextSizeIsAppliedWithoutAskingTheServer) {
  simtest::SimEnv sim;
  ASSERT_TRUE(start_server(sim));
  const EnvChanges env = home_in(sim);
  // home_in always gives HOME a value, so the optional can be dereferenced here.
  const std::string home = *env.at("HOME");

  const simtest::RunResult r = run_kelvane(sim, {"apply", "qwen3.5:9b", "--num-ctx", "8192"}, env);

  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // Without --kv-type, the run persists OLLAMA_FLASH_ATTENTION=1 and clears the KV cache type
  // instead of setting one. The Modelfile path is built from the HOME value set above.
  EXPECT_EQ(r.out,
            "[kelvane] applying: qwen3.5:9b -> qwen3.5-tuned, num_ctx 8192\n"
            "[kelvane] created 'qwen3.5-tuned':\n"
            "  - wrote " + home + "/qwen3.5-tuned.Modelfile\n"
            "  - created model 'qwen3.5-tuned' (num_ctx 8192)\n"
            "  - persisted OLLAMA_FLASH_ATTENTION=1\n"
            "  - cleared OLLAMA_KV_CACHE_TYPE (using stock f16)\n");
  // `ollama create` registers through the state folder: the server saw nothing.
  EXPECT_THAT(request_lines(sim), ElementsAre());
  // The Modelfile holds only the source tag and the context size, each on its own line.
  EXPECT_EQ(read_file(home + "/qwen3.5-tuned.Modelfile"), "FROM qwen3.5:9b\nPARAMETER num_ctx 8192\n");
}

TEST(ApplyCommand, TheQuickSweepPicksTheLargestSizeThatStayedOnTheGpu) {
  // The bundled machine keeps qwen3.5:9b on its GPU up to 32768 with f16.
  simtest::SimEnv sim;
  ASSERT_TRUE(start_server(sim));
  const EnvChanges env = home_in(sim);

  // --kv-type without --num-ctx: the context size still comes from the sweep, and the KV type only
  // changes what is persisted.
  const simtest::RunResult r = run_kelvane(sim, {"apply", "qwen3.5:9b", "--kv-type", "q8_0"}, env);

  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // Seven rungs up to 262144 are printed here. When /api/show fails, the ladder stops at 32768
  // instead, as a later test pins.
  EXPECT_THAT(r.out, StartsWith("[kelvane] resolving optimal context via sweep "
                                "[2048, 8192, 16384, 32768, 65536, 131072, 262144] ...\n"
                                "[kelvane] applying: qwen3.5:9b -> qwen3.5-tuned, num_ctx 32768\n"
                                "[kelvane] created 'qwen3.5-tuned':\n"));
  EXPECT_THAT(r.out, HasSubstr("  - persisted OLLAMA_KV_CACHE_TYPE=q8_0\n"));
  // create-calls.jsonl gets one JSON line per `ollama create` call. Exactly one call is expected,
  // with the swept size baked in.
  const auto calls = sim.lines("create-calls.jsonl");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["modelfile"], "FROM qwen3.5:9b\nPARAMETER num_ctx 32768\n");

  // One chat and one placement reading per rung, each chat generating 32
  // tokens, then the prefill sample.
  const auto requests = sim.lines("requests.jsonl");
  // 1 /api/show, then 7 rungs of a chat plus an /api/ps reading each, then 1 prefill sample: 16
  // requests in all.
  ASSERT_EQ(requests.size(), 1u + 7 * 2 + 1);
  EXPECT_EQ(requests[0]["path"], "/api/show");
  // The odd indices 1, 3, …, 13 are the seven chats, each followed by its /api/ps at i + 1. Index
  // 15, the prefill sample, is left unchecked.
  for (std::size_t i = 1; i < 15; i += 2) {
    const auto body = nlohmann::json::parse(requests[i]["body"].get<std::string>());
    EXPECT_EQ(body["options"]["num_predict"], 32) << i;
    EXPECT_EQ(requests[i + 1]["path"], "/api/ps") << i;
  }
}

TEST(ApplyCommand, TheChoiceJudgesEachSampleOnItsOwn) {
  // Placement readings are replaced through the server stand-in's fault
  // knobs: `after` skips that many /api/ps requests, `times` limits the hits.
  struct Case {
    const char* name;
    const char* model;
    std::string ps_fault;
    // The num_ctx that the applying line must report.
    std::uint32_t chosen;
  };
  // Builds faults.json text that replaces /api/ps replies with one running model of size 1000.
  // That makes size_vram the GPU share in thousandths: 990 gives 0.99 and 500 gives 0.5.
  const auto share = [](const char* model, int vram_per_mille, int after, int times) {
    const nlohmann::json running = {{"name", model}, {"size", 1000}, {"size_vram", vram_per_mille}};
    const nlohmann::json ps = {{"models", nlohmann::json::array({running})}};
    const nlohmann::json knob = {
        {"body", ps.dump()}, {"content_type", "application/json"}, {"after", after}, {"times", times}};
    return nlohmann::json{{"/api/ps", knob}}.dump();
  };
  // With after 1 and times 1, the first /api/ps reading passes through and only the next is
  // replaced; after 0 with times 10 replaces up to ten readings. The 990 and 989 pair pins the
  // boundary between on-GPU and spilled. The last two cases pin the fallback when no rung stays:
  // the first rung, or the native 1024 when that is below 2048.
  const std::vector<Case> cases = {
      {"a size on the GPU after a larger one spilled still counts", "ctx16k:1b", share("ctx16k:1b", 500, 1, 1),
       16384},
      {"a share of 0.99 is on the GPU", "ctx8k:1b", share("ctx8k:1b", 990, 1, 1), 8192},
      {"a share of 0.989 is not", "ctx8k:1b", share("ctx8k:1b", 989, 1, 1), 2048},
      {"everything spilled: the first rung", "ctx8k:1b", share("ctx8k:1b", 500, 0, 10), 2048},
      {"everything spilled below 2048: the native size", "ctx1k:1b", share("ctx1k:1b", 500, 0, 10), 1024},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    simtest::SimEnv sim;
    use_test_machine(sim);
    sim.write("faults.json", c.ps_fault);
    ASSERT_TRUE(start_server(sim));
    const simtest::RunResult r = run_kelvane(sim, {"apply", c.model}, home_in(sim));
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // The tuned name is the tag up to ':' plus -tuned, so ctx16k:1b gives ctx16k-tuned.
    const std::string base = std::string(c.model).substr(0, std::string(c.model).find(':'));
    // The leading newline pins the applying line as a whole line of its own after the sweep line.
    EXPECT_THAT(r.out, HasSubstr("\n[kelvane] applying: " + std::string(c.model) + " -> " + base +
                                 "-tuned, num_ctx " + std::to_string(c.chosen) + "\n"));
  }
}

TEST(ApplyCommand, AModelTheServerDoesNotKnowFailsInTheSweep) {
  simtest::SimEnv sim;
  ASSERT_TRUE(start_server(sim));

  const simtest::RunResult r = run_kelvane(sim, {"apply", "nope:1b"}, home_in(sim));

  // An unknown model ends the run with status 1 after the sweep line, with nothing more on stdout.
  EXPECT_EQ(r.exit_code, 1);
  // The failed `show` is dropped silently; the ladder is the one for 32768.
  EXPECT_EQ(r.out, "[kelvane] resolving optimal context via sweep [2048, 8192, 16384, 32768] ...\n");
  EXPECT_EQ(r.err,
            "sweep failed: chat @ ctx 2048: status 404 Not Found: {\"error\":\"model 'nope:1b' not found\"}\n");
  // The sweep stops at the first failing chat: no /api/ps reading and no further rung follows it.
  EXPECT_THAT(request_lines(sim), ElementsAre("POST /api/show", "POST /api/chat"));
  const auto requests = sim.lines("requests.jsonl");
  // The failing chat was sent for the first rung, 2048.
  EXPECT_EQ(nlohmann::json::parse(requests[1]["body"].get<std::string>())["options"]["num_ctx"], 2048);
  EXPECT_FALSE(std::filesystem::exists(sim.state() / "create-calls.jsonl"));
}

// A stated 0, or a length whose low 32 bits are all 0: no rung to sweep, and
// the message shows the stated length whole.
TEST(ApplyCommand, AModelWithNoContextToSweepStopsBeforeTheSweep) {
  // Each pair names a model and the native context text that the error must quote.
  for (const auto& [model, stated] : {std::pair{"zeroctx:1b", "0"}, std::pair{"ctx4g:1b", "4294967296"}}) {
    SCOPED_TRACE(model);
    simtest::SimEnv sim;
    use_test_machine(sim);
    ASSERT_TRUE(start_server(sim));

    const simtest::RunResult r = run_kelvane(sim, {"apply", model}, home_in(sim));

    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "[kelvane] resolving optimal context via sweep [] ...\n");
    EXPECT_EQ(r.err, std::string("error: no context size to sweep: model '") + model +
                         "' states a native context of " + stated + " (pass --num-ctx)\n");
    // Only /api/show was sent; an empty ladder runs no chat.
    EXPECT_THAT(request_lines(sim), ElementsAre("POST /api/show"));
    EXPECT_FALSE(std::filesystem::exists(sim.state() / "create-calls.jsonl"));
  }
}

TEST(ApplyCommand, AFailingApplyEndsAfterTheProgressLine) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* faults;  // faults.json, or nullptr
    std::string progress;
    std::string err;
    // Whether `ollama create` was invoked at all, as seen through create-calls.jsonl.
    bool create_ran;
  };
  const std::vector<Case> cases = {
      {"invalid KV type", {"apply", "m", "--num-ctx", "1", "--kv-type", "q8 0"}, nullptr,
       "[kelvane] applying: m -> m-tuned, num_ctx 1\n",
       "apply failed: invalid KV cache type 'q8 0' (expected a token like q8_0)\n", false},
      {"namespaced tag", {"apply", "library/qwen:7b", "--num-ctx", "4096"}, nullptr,
       "[kelvane] applying: library/qwen:7b -> library/qwen-tuned, num_ctx 4096\n",
       "apply failed: invalid model tag 'library/qwen:7b' (the name before ':' must not contain '/' or '\\')\n",
       false},
      // "-tuned" would reach `ollama create` as an option.
      {"tag that begins with ':'", {"apply", ":7b", "--num-ctx", "4096"}, nullptr,
       "[kelvane] applying: :7b -> -tuned, num_ctx 4096\n",
       "apply failed: invalid model tag ':7b' (the name before ':' must not be empty or begin with '-')\n", false},
      {"ollama create fails silently", {"apply", "qwen3.5:9b", "--num-ctx", "4096"}, R"({"create": {"exit": 1}})",
       "[kelvane] applying: qwen3.5:9b -> qwen3.5-tuned, num_ctx 4096\n", "apply failed: ollama create failed: \n",
       true},
      {"ollama create fails", {"apply", "qwen3.5:9b", "--num-ctx", "4096"},
       R"({"create": {"exit": 1, "stderr": "Error: disk full\n"}})",
       "[kelvane] applying: qwen3.5:9b -> qwen3.5-tuned, num_ctx 4096\n",
       "apply failed: ollama create failed: Error: disk full\n", true},
      {"ollama create fails in several lines", {"apply", "qwen3.5:9b", "--num-ctx", "4096"},
       R"({"create": {"exit": 1, "stderr": "panic: boom\r\n\r\ngoroutine 1 [running]:\n\u202emain.main()\n"}})",
       "[kelvane] applying: qwen3.5:9b -> qwen3.5-tuned, num_ctx 4096\n",
       "apply failed: ollama create failed: panic: boom\n    | \n    | goroutine 1 [running]:\n"
       "    | \\u{202e}main.main()\n",
       true},
      // The stand-in draws its progress display as the real command does.
      {"ollama create cannot find the source", {"apply", "nope:1b", "--num-ctx", "4096"}, nullptr,
       "[kelvane] applying: nope:1b -> nope-tuned, num_ctx 4096\n",
       "apply failed: ollama create failed: Error: pull model manifest: file does not exist\n", true},
      {"a tag that names a file", {"apply", "C:\\Windows\\win.ini", "--num-ctx", "4096"}, nullptr,
       "[kelvane] applying: C:\\Windows\\win.ini -> C-tuned, num_ctx 4096\n",
       "apply failed: invalid model tag 'C:\\Windows\\win.ini' (it must not contain '\\')\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    simtest::SimEnv sim;
    // No server is started here. Every case passes --num-ctx, which, as the first test shows,
    // makes apply send no request.
    if (c.faults) sim.write("faults.json", c.faults);
    const simtest::RunResult r = run_kelvane(sim, c.args, home_in(sim));
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, c.progress);
    EXPECT_EQ(r.err, c.err);
    // create-calls.jsonl exists exactly when the create step was reached.
    EXPECT_EQ(std::filesystem::exists(sim.state() / "create-calls.jsonl"), c.create_ran);
    // powershell-calls.jsonl is never written, because a failure at or before create stops the run
    // before anything that writes it.
    EXPECT_FALSE(std::filesystem::exists(sim.state() / "powershell-calls.jsonl"));
  }
}

}  // namespace
}  // namespace kelvane
