// A server that never answers the readiness poll with a 2xx ends the A/B after
// the poll's 30 attempts, each followed by its one-second pause, so this test
// takes about 30 seconds and carries the CTest label `slow`. The restore that
// follows finds the server answering again.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "deep/deep.hpp"
#include "ollama_ctl/powershell.hpp"
#include "support/run_sync.hpp"
#include "tools/harness.hpp"

namespace kelvane::deep {
namespace {

using nlohmann::json;

TEST(DeepAbNotReady, GivesUpAfterThirtyAttemptsThenRestores) {
  simtest::SimEnv env;
  ASSERT_TRUE(env.start_server());
  std::size_t polls_before = 0;
  for (const json& r : env.lines("requests.jsonl")) polls_before += r["path"] == "/api/version";
  // The scripts are canned so that the server stays up and every attempt
  // reaches it (a refused connection would leave no trace in its log); it
  // then answers the first restart's 30 polls with 404, and the restore's
  // first poll as usual.
  env.write("powershell.json", json{{"stop", {{"stdout", "ok\r\n"}}}, {"start", {{"stdout", "started\r\n"}}}}.dump());
  env.write("faults.json", json{{"/api/version", {{"status", 404}, {"after", polls_before}, {"times", 30}}}}.dump());

  testing::Runner run;
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  const Result<DeepResult> r = run(run_deep_ab(env.base_url(), "qwen3.5:9b", 8192, {"f16", "q8_0"}, 32));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");  // the restore succeeded
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "[kelvane] --deep: restarting Ollama with KV=f16 ...\n");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "ollama did not become ready within 30s");

  std::size_t polls = 0, others = 0;
  for (const json& req : env.lines("requests.jsonl")) {
    if (req["path"] == "/api/version") ++polls;
    else ++others;
  }
  EXPECT_EQ(polls - polls_before, 31u);  // 30 in vain, then the restore's one
  EXPECT_EQ(others, 0u);  // no sample was taken
  std::vector<std::string> kinds;
  for (const json& call : env.lines("powershell-calls.jsonl")) kinds.push_back(call["kind"]);
  // No second type; the restore, and with no KV-cache type.
  EXPECT_EQ(kinds, (std::vector<std::string>{"stop", "start", "stop", "start"}));
  EXPECT_EQ(env.lines("powershell-calls.jsonl")[3]["argv"][2], ollama_ctl::start_script(std::nullopt));
}

}  // namespace
}  // namespace kelvane::deep
