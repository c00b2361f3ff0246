// Server control against the stand-ins: the PowerShell runner's texts, the
// readiness poll against a real server, and real restarts whose effect the
// simulator records (powershell-calls.jsonl, serve-env.jsonl).

#include <gtest/gtest.h>

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "ollama_ctl/control.hpp"
#include "ollama_ctl/powershell.hpp"
#include "support/run_sync.hpp"
#include "tools/harness.hpp"

namespace kelvane::ollama_ctl {
namespace {

using nlohmann::json;

std::vector<std::string> kinds(const simtest::SimEnv& env) {
  std::vector<std::string> out;
  for (const json& call : env.lines("powershell-calls.jsonl")) out.push_back(call["kind"]);
  return out;
}

std::size_t version_polls(const simtest::SimEnv& env) {
  std::size_t n = 0;
  for (const json& r : env.lines("requests.jsonl")) n += r["path"] == "/api/version";
  return n;
}

TEST(RunPowershell, OutputAndErrorTexts) {
  struct Row {
    const char* name;
    json stop_answer;
    bool ok;
    std::string want;  // the output, or the error text
  };
  const Row rows[] = {
      {"output trimmed, error stream ignored", {{"stdout", "\r\n  ok \r\n"}, {"stderr", "WARNING: slow"}}, true, "ok"},
      {"no output at all", {{"stdout", ""}}, true, ""},
      {"invalid UTF-8 replaced", {{"stdout_hex", "6f6bff0d0a"}}, true, "ok\xEF\xBF\xBD"},
      {"failure names the trimmed error stream",
       {{"exit", 1}, {"stdout", "ok"}, {"stderr", "  Stop-Process : Access is denied.\r\n"}}, false,
       "powershell failed: Stop-Process : Access is denied."},
      {"failure with an empty error stream", {{"exit", 5}}, false, "powershell failed: "},
  };
  testing::Runner run;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    simtest::SimEnv env;
    env.write("powershell.json", json{{"stop", row.stop_answer}}.dump());
    const Result<std::string> r = run(run_powershell(stop_script()));
    ASSERT_EQ(r.ok(), row.ok);
    EXPECT_EQ(r.ok() ? *r : r.error(), row.want);
  }

  simtest::SimEnv env;
  const Result<std::string> refused = run(run_powershell("Get-Date"));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "powershell failed: powershell stand-in: script not recognised: Get-Date");

  simtest::TempDir empty;
  ::setenv("PATH", empty.path().c_str(), 1);  // SimEnv puts the old PATH back
  const Result<std::string> missing = run(run_powershell(stop_script()));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().rfind("spawn powershell: ", 0), 0u) << missing.error();
  EXPECT_GT(missing.error().size(), std::string("spawn powershell: ").size());
}

TEST(WaitReady, CountsOnlyA2xxAndStopsAtIt) {
  simtest::SimEnv env;
  ASSERT_TRUE(env.start_server());
  testing::Runner run;

  // Zero attempts: the error at once, and no request.
  const std::size_t before = version_polls(env);
  const Status none = run(wait_ready(env.base_url(), 0));
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error(), "ollama did not become ready within 0s");
  EXPECT_EQ(version_polls(env), before);

  // Trailing slashes go; the path has one "/" before api.
  ASSERT_TRUE(run(wait_ready(env.base_url() + "///", 1)).ok());
  const std::vector<json> reqs = env.lines("requests.jsonl");
  EXPECT_EQ(reqs.back()["path"], "/api/version");
  EXPECT_EQ(reqs.back()["method"], "GET");

  // A 404 is no answer; a 2xx on the last attempt still counts.
  const std::size_t seen = version_polls(env);
  env.write("faults.json", json{{"/api/version", {{"status", 404}, {"after", seen}, {"times", 1}}}}.dump());
  const Status last = run(wait_ready(env.base_url(), 2));
  EXPECT_TRUE(last.ok()) << last.error();
  EXPECT_EQ(version_polls(env), seen + 2);
}

class Restart : public ::testing::Test {
 protected:
  void SetUp() override {
    // The server the user left running, with a KV type of its own.
    ASSERT_TRUE(env.start_server({{"OLLAMA_KV_CACHE_TYPE", "q4_0"}}));
  }

  simtest::SimEnv env;
  testing::Runner run;
};

TEST_F(Restart, ReplacesTheServerWithTheGivenTypeThenRestoresTheStockOne) {
  const Status restarted = run(restart_server(env.base_url(), "q8_0"));
  ASSERT_TRUE(restarted.ok()) << restarted.error();
  ::testing::internal::CaptureStderr();
  run(restore_default(env.base_url() + "/"));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");  // nothing printed on success

  EXPECT_EQ(kinds(env), (std::vector<std::string>{"stop", "start", "stop", "start"}));
  const std::vector<json> calls = env.lines("powershell-calls.jsonl");
  EXPECT_EQ(calls[1]["argv"][2], start_script("q8_0"));
  EXPECT_EQ(calls[3]["argv"][2], start_script(std::nullopt));

  // What each start received: the user's server, then ours.
  const std::vector<json> starts = env.lines("serve-env.jsonl");
  ASSERT_EQ(starts.size(), 3u);
  EXPECT_EQ(starts[0]["OLLAMA_KV_CACHE_TYPE"], "q4_0");
  EXPECT_EQ(starts[1]["OLLAMA_KV_CACHE_TYPE"], "q8_0");
  EXPECT_EQ(starts[1]["kv_cache_type"], "q8_0");
  EXPECT_EQ(starts[2]["OLLAMA_KV_CACHE_TYPE"], nullptr);
  EXPECT_EQ(starts[2]["kv_cache_type"], "f16");
  for (std::size_t i = 1; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(starts[i]["OLLAMA_FLASH_ATTENTION"], "1");
    EXPECT_EQ(starts[i]["flash_attention"], true);
    EXPECT_EQ(starts[i]["port"], env.port());
  }

  // Each restart was ready when it returned: its last readiness poll reached
  // the server it started (the stand-in logs a request before it answers).
  // And the restored server answers.
  const std::vector<json> reqs = env.lines("requests.jsonl");
  EXPECT_EQ(reqs.back()["serve_pid"], starts[2]["pid"]);
  EXPECT_EQ(reqs.back()["path"], "/api/version");
  ASSERT_TRUE(env.wait_ready());
  bool q8_server_polled = false;
  for (const json& r : reqs) q8_server_polled = q8_server_polled || r["serve_pid"] == starts[1]["pid"];
  EXPECT_TRUE(q8_server_polled);
}

TEST_F(Restart, ARefusedTypeIsReportedAfterTheStop) {
  const Status r = run(restart_server(env.base_url(), "q8-0"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "invalid KV cache type 'q8-0' (expected a token like q8_0)");
  EXPECT_EQ(kinds(env), std::vector<std::string>{"stop"});  // no start script ran
  EXPECT_FALSE(env.wait_ready(std::chrono::milliseconds(300)));  // and the server is down
}

TEST_F(Restart, AFailedRestoreOnlyWarns) {
  struct Row {
    const char* name;
    json answers;
    std::string reason;
  };
  const Row rows[] = {
      {"start script fails", {{"start", {{"exit", 1}, {"stderr", "Start-Process : access denied\r\n"}}}},
       "powershell failed: Start-Process : access denied"},
      {"stop script fails", {{"stop", {{"exit", 1}}}}, "powershell failed: "},
      {"controls in the reason", {{"start", {{"exit", 1}, {"stderr", "\x1b[31mdenied\ttoo"}}}},
       "powershell failed: \\u{1b}[31mdenied\\ttoo"},
      {"a reason of several lines",
       {{"start", {{"exit", 1}, {"stderr", "Start-Process : denied\r\nAt line:1 char:1\r\n[kelvane] forged"}}}},
       "powershell failed: Start-Process : denied\n    | At line:1 char:1\n    | [kelvane] forged"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    env.write("powershell.json", row.answers.dump());
    ::testing::internal::CaptureStderr();
    run(restore_default(env.base_url()));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "[kelvane] WARNING: failed to restore default Ollama state: " + row.reason + "\n");
  }
}

}  // namespace
}  // namespace kelvane::ollama_ctl
