// The KV-cache A/B against the stand-ins: real restarts whose environment the
// simulator records, the placement each KV type gives on the bundled GPU, and
// the ways an A/B ends early or records a missing sample.
//
// Some tests can the stop and start scripts in powershell.json: the runner
// still sends the exact scripts (the stand-in refuses any other text), but
// they leave the running server alone, so the A/B measures it at once instead
// of waiting out a real restart's readiness pause.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "bench/bench.hpp"
#include "deep/deep.hpp"
#include "ollama_ctl/powershell.hpp"
#include "support/run_sync.hpp"
#include "tools/harness.hpp"

namespace kelvane::deep {
namespace {

using nlohmann::json;

const char* const k_model = "qwen3.5:9b";

std::string chat_body(const std::string& prompt, std::uint32_t num_ctx, std::uint32_t num_predict) {
  return R"({"messages":[{"content":")" + prompt + R"(","role":"user"}],"model":")" + std::string(k_model) +
         R"(","options":{"num_ctx":)" + std::to_string(num_ctx) + R"(,"num_predict":)" +
         std::to_string(num_predict) + R"(},"stream":false,"think":false})";
}

std::string progress(const std::string& kv_type) {
  return "[kelvane] --deep: restarting Ollama with KV=" + kv_type + " ...\n";
}

const json k_canned_scripts = {{"stop", {{"stdout", "ok\r\n"}}}, {"start", {{"stdout", "started\r\n"}}}};

class DeepAb : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(env.start_server()); }

  Result<DeepResult> ab(std::uint32_t num_ctx, std::vector<std::string> kv_types, std::string* out = nullptr) {
    ::testing::internal::CaptureStdout();
    Result<DeepResult> r = run(run_deep_ab(env.base_url(), k_model, num_ctx, std::move(kv_types), 32));
    const std::string printed = ::testing::internal::GetCapturedStdout();
    if (out) *out = printed;
    return r;
  }

  std::vector<std::string> script_kinds() const {
    std::vector<std::string> out;
    for (const json& call : env.lines("powershell-calls.jsonl")) out.push_back(call["kind"]);
    return out;
  }

  // The requests a server process got, its readiness polls left out.
  std::vector<json> measured_by(const json& serve_pid) const {
    std::vector<json> out;
    for (json& r : env.lines("requests.jsonl")) {
      if (r["serve_pid"] == serve_pid && r["path"] != "/api/version") out.push_back(std::move(r));
    }
    return out;
  }

  simtest::SimEnv env;
  testing::Runner run;
};

TEST_F(DeepAb, F16ThenQ8RestartMeasureAndRestore) {
  std::string printed;
  const Result<DeepResult> r = ab(65536, {"f16", "q8_0"}, &printed);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(printed, progress("f16") + progress("q8_0"));

  // "f16" is the stock setting: no type, then q8_0, then the restore.
  EXPECT_EQ(script_kinds(), (std::vector<std::string>{"stop", "start", "stop", "start", "stop", "start"}));
  const std::vector<json> calls = env.lines("powershell-calls.jsonl");
  EXPECT_EQ(calls[1]["argv"][2], ollama_ctl::start_script(std::nullopt));
  EXPECT_EQ(calls[3]["argv"][2], ollama_ctl::start_script("q8_0"));
  EXPECT_EQ(calls[5]["argv"][2], ollama_ctl::start_script(std::nullopt));

  // The environment each start received (the first line is the user's server).
  const std::vector<json> starts = env.lines("serve-env.jsonl");
  ASSERT_EQ(starts.size(), 4u);
  const json want_env[] = {nullptr, "q8_0", nullptr};
  const char* const want_effective[] = {"f16", "q8_0", "f16"};
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(starts[i + 1]["OLLAMA_FLASH_ATTENTION"], "1");
    EXPECT_EQ(starts[i + 1]["OLLAMA_KV_CACHE_TYPE"], want_env[i]);
    EXPECT_EQ(starts[i + 1]["kv_cache_type"], want_effective[i]);
  }

  // Each row was measured on its own server: chat, ps, then the prefill chat
  // at the capped size. The restored server only answered readiness polls.
  for (std::size_t row = 0; row < 2; ++row) {
    SCOPED_TRACE(row);
    const std::vector<json> reqs = measured_by(starts[row + 1]["pid"]);
    ASSERT_EQ(reqs.size(), 3u);
    EXPECT_EQ(reqs[0]["body"], chat_body(std::string(bench::GEN_PROMPT), 65536, 32));
    EXPECT_EQ(reqs[1]["path"], "/api/ps");
    EXPECT_EQ(reqs[2]["body"], chat_body(bench::prefill_prompt(), 16384, 8));
  }
  EXPECT_TRUE(measured_by(starts[3]["pid"]).empty());
  EXPECT_TRUE(env.wait_ready());

  // The bundled 16 GiB GPU holds qwen3.5:9b at 65536 only with the smaller cache.
  ASSERT_EQ(r->samples.size(), 2u);
  const KvResult& f16 = r->samples[0];
  const KvResult& q8 = r->samples[1];
  EXPECT_EQ(f16.kv_type, "f16");
  EXPECT_EQ(q8.kv_type, "q8_0");
  EXPECT_GT(f16.gpu_fraction, 0.0);
  EXPECT_LT(f16.gpu_fraction, bench::FULL_GPU_THRESHOLD);
  EXPECT_EQ(q8.gpu_fraction, 1.0);
  for (const KvResult& row : r->samples) {
    SCOPED_TRACE(row.kv_type);
    EXPECT_GT(row.gen_tps, 0.0);
    EXPECT_GT(row.prefill_tps, 0.0);
    EXPECT_EQ(row.note, std::nullopt);
  }
  EXPECT_GT(q8.gen_tps, f16.gen_tps);  // the spilled row runs partly on the CPU
  EXPECT_EQ(r->best, 1u);
  EXPECT_EQ(r->num_ctx, 65536u);
}

TEST_F(DeepAb, EmptyListOnlyRestores) {
  env.write("powershell.json", k_canned_scripts.dump());
  std::string printed;
  const Result<DeepResult> r = ab(8192, {}, &printed);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(printed, "");
  EXPECT_TRUE(r->samples.empty());
  EXPECT_EQ(r->best, 0u);
  EXPECT_EQ(r->num_ctx, 8192u);
  EXPECT_EQ(script_kinds(), (std::vector<std::string>{"stop", "start"}));
  EXPECT_EQ(env.lines("powershell-calls.jsonl")[1]["argv"][2], ollama_ctl::start_script(std::nullopt));
}

TEST(DeepAbEarlyEnd, ARefusedTypeEndsTheAbBeforeTheServerIsTouched) {
  struct Row {
    const char* name;
    std::vector<std::string> types;
    std::string error;  // as returned: the caller shows it
  };
  const Row rows[] = {
      {"the only type", {"q8-0"}, "invalid KV cache type 'q8-0' (expected a token like q8_0)"},
      {"a later type", {"f16", "q8-0"}, "invalid KV cache type 'q8-0' (expected a token like q8_0)"},
      {"the first refused type is named", {"f16", "q8 0", "q8-0"},
       "invalid KV cache type 'q8 0' (expected a token like q8_0)"},
      {"control characters", {"q\x1b[31m\t"}, "invalid KV cache type 'q\x1b[31m\t' (expected a token like q8_0)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    simtest::SimEnv own;
    ASSERT_TRUE(own.start_server());
    testing::Runner run_own;
    ::testing::internal::CaptureStdout();
    const Result<DeepResult> r = run_own(run_deep_ab(own.base_url(), k_model, 8192, row.types, 32));
    const std::string printed = ::testing::internal::GetCapturedStdout();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), row.error);
    EXPECT_EQ(printed, "");  // no restart was announced
    EXPECT_TRUE(own.lines("powershell-calls.jsonl").empty());
    EXPECT_TRUE(own.wait_ready());  // the user's server runs on
  }
}

// Once one of our stops went through, an A/B that ends early still puts the
// server back into its stock state; a failing first stop changed nothing of
// ours and is left alone.
TEST(DeepAbEarlyEnd, AnEarlyEndAfterAStopRestores) {
  const std::string denied = "powershell failed: Start-Process : access denied";
  const json start_fails = {{"exit", 1}, {"stderr", "Start-Process : access denied\r\n"}};
  const json stop_fails = {{"exit", 1}, {"stderr", "Stop-Process : access denied\r\n"}};
  // The same answers after one real script of the kind.
  json later_start_fails = start_fails;
  later_start_fails["after"] = 1;
  json later_stop_fails = stop_fails;
  later_stop_fails["after"] = 1;
  struct Row {
    const char* name;
    json answers;  // powershell.json
    std::string error;
    std::vector<std::string> scripts;
    std::string warned;  // the restore's failure, on standard error
  };
  const Row rows[] = {
      {"the first start fails", {{"start", start_fails}}, denied, {"stop", "start", "stop", "start"},
       "[kelvane] WARNING: failed to restore default Ollama state: " + denied + "\n"},
      {"the second start fails; the first row is dropped", {{"start", later_start_fails}},
       denied, {"stop", "start", "stop", "start", "stop", "start"},
       "[kelvane] WARNING: failed to restore default Ollama state: " + denied + "\n"},
      {"the second stop fails", {{"stop", later_stop_fails}},
       "powershell failed: Stop-Process : access denied", {"stop", "start", "stop", "stop"},
       "[kelvane] WARNING: failed to restore default Ollama state: powershell failed: Stop-Process : access "
       "denied\n"},
      {"the first stop fails: no restore", {{"stop", stop_fails}}, "powershell failed: Stop-Process : access denied",
       {"stop"}, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    simtest::SimEnv own;
    ASSERT_TRUE(own.start_server());
    own.write("powershell.json", row.answers.dump());
    testing::Runner run_own;
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    const Result<DeepResult> r = run_own(run_deep_ab(own.base_url(), k_model, 8192, {"f16", "q8_0"}, 32));
    const std::string warned = ::testing::internal::GetCapturedStderr();
    ::testing::internal::GetCapturedStdout();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), row.error);
    std::vector<std::string> kinds;
    for (const json& call : own.lines("powershell-calls.jsonl")) kinds.push_back(call["kind"]);
    EXPECT_EQ(kinds, row.scripts);
    EXPECT_EQ(warned, row.warned);
  }
}

TEST_F(DeepAb, AFailedRestoreWarnsAndKeepsTheRows) {
  // The first start is real; the restore's start fails.
  env.write("powershell.json",
            json{{"start", {{"after", 1}, {"exit", 1}, {"stderr", "Start-Process : access denied\r\n"}}}}.dump());
  ::testing::internal::CaptureStderr();
  const Result<DeepResult> r = ab(8192, {"f16"});
  const std::string warned = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(warned,
            "[kelvane] WARNING: failed to restore default Ollama state: powershell failed: Start-Process : access "
            "denied\n");
  ASSERT_EQ(r->samples.size(), 1u);
  EXPECT_EQ(r->samples[0].kv_type, "f16");
  EXPECT_EQ(r->samples[0].gpu_fraction, 1.0);
  EXPECT_EQ(r->samples[0].note, std::nullopt);
  EXPECT_EQ(script_kinds(), (std::vector<std::string>{"stop", "start", "stop", "start"}));
}

TEST(DeepAbSamples, AFailedSampleLeavesANoteAndTheAbGoesOn) {
  const std::string error = R"({"error":"model requires more system memory"})";
  const std::string reason = "status 500 Internal Server Error: " + error;
  struct Row {
    const char* name;
    json chat_fault;
    std::optional<std::string> note;
    bool gen_measured, prefill_measured;
  };
  const Row rows[] = {
      {"generation fails", {{"status", 500}, {"body", error}, {"times", 1}}, "gen failed: " + reason, false, true},
      {"prefill fails", {{"status", 500}, {"body", error}, {"after", 1}, {"times", 1}}, "prefill failed: " + reason,
       true, false},
      {"both fail: the generation note stays", {{"status", 500}, {"body", error}}, "gen failed: " + reason, false,
       false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    simtest::SimEnv env;
    ASSERT_TRUE(env.start_server());
    env.write("powershell.json", k_canned_scripts.dump());
    env.write("faults.json", json{{"/api/chat", row.chat_fault}}.dump());
    testing::Runner run;
    ::testing::internal::CaptureStdout();
    const Result<DeepResult> r = run(run_deep_ab(env.base_url(), k_model, 8192, {"f16"}, 32));
    ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(r.ok()) << r.error();
    ASSERT_EQ(r->samples.size(), 1u);
    const KvResult& s = r->samples[0];
    EXPECT_EQ(s.note, row.note);
    EXPECT_EQ(s.gen_failed, !row.gen_measured);
    // A row without a generation measurement does not win, even alone.
    EXPECT_EQ(r->best, row.gen_measured ? 0u : 1u);
    EXPECT_EQ(s.gpu_fraction, row.gen_measured ? 1.0 : 0.0);
    EXPECT_EQ(s.gen_tps > 0.0, row.gen_measured);
    EXPECT_EQ(s.gen_tps == 0.0, !row.gen_measured);
    EXPECT_EQ(s.prefill_tps > 0.0, row.prefill_measured);
    EXPECT_EQ(s.prefill_tps == 0.0, !row.prefill_measured);

    // The prefill chat follows either way; /api/ps only after a generation reply.
    std::vector<std::string> sent;
    for (const json& req : env.lines("requests.jsonl")) {
      if (req["path"] != "/api/version") sent.push_back(req["path"]);
    }
    const std::vector<std::string> want =
        row.gen_measured ? std::vector<std::string>{"/api/chat", "/api/ps", "/api/chat"}
                         : std::vector<std::string>{"/api/chat", "/api/chat"};
    EXPECT_EQ(sent, want);
    EXPECT_EQ(env.lines("powershell-calls.jsonl").size(), 4u);  // the restore ran
  }
}

}  // namespace
}  // namespace kelvane::deep
