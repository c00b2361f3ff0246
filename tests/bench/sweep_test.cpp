// The sweep against the `ollama serve` stand-in: the exact requests it sends
// (from the server's request log), where it stops on a failure, and how it
// reads placement and speed from replies that faults.json shapes.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "bench/bench.hpp"
#include "ollama/client.hpp"
#include "support/run_sync.hpp"
#include "tools/harness.hpp"

namespace kelvane::bench {
namespace {

using nlohmann::json;

// The body the client writes for one chat: keys in byte order, no blanks.
std::string chat_body(const std::string& model, const std::string& prompt, std::uint32_t num_ctx,
                      std::uint32_t num_predict) {
  // The body is built by hand so it can be compared byte for byte with the logged body. The prompt
  // is spliced in raw, so it must hold no character that JSON escapes.
  return R"({"messages":[{"content":")" + prompt + R"(","role":"user"}],"model":")" + model +
         R"(","options":{"num_ctx":)" + std::to_string(num_ctx) + R"(,"num_predict":)" +
         std::to_string(num_predict) + R"(},"stream":false,"think":false})";
}

// Each test gets one simulated server and one client. run_sync turns the sweep's awaitable into a
// plain Result.
class Sweep : public ::testing::Test {
 protected:
  void SetUp() override {
    // The server must be up before a client is built against its base URL. A fatal failure here
    // skips the test body.
    ASSERT_TRUE(env.start_server());
    Result<ollama::OllamaClient> built = ollama::ollama_client_new(env.base_url());
    ASSERT_TRUE(built.ok()) << built.error();
    // The client is held in an optional because it only exists once the factory succeeds.
    client.emplace(std::move(*built));
  }

  // The requests the sweep sent: the harness's own readiness polls left out.
  std::vector<json> sweep_requests() const {
    std::vector<json> out;
    // The log grows across every sweep in one test. Callers that sweep more than once must skip
    // entries they have already seen.
    for (json& r : env.lines("requests.jsonl")) {
      if (r["path"] != "/api/version") out.push_back(std::move(r));
    }
    return out;
  }

  void set_faults(const json& faults) const { env.write("faults.json", faults.dump()); }

  // gen_tokens becomes num_predict of each generation chat.
  Result<SweepResult> sweep(std::vector<std::uint32_t> ladder, std::uint32_t gen_tokens = 48) {
    return run_sync(run_bench(*client, "qwen3.5:9b", std::move(ladder), gen_tokens));
  }

  // Members are destroyed in reverse order, so the client goes before the server it talks to.
  simtest::SimEnv env;
  testing::Runner run_sync;
  std::optional<ollama::OllamaClient> client;
};

TEST_F(Sweep, TwoRungsSendChatPsChatPsChatOnOneConnection) {
  const Result<SweepResult> r = sweep({2048, 8192});
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_EQ(r->samples.size(), 2u);
  EXPECT_EQ(r->samples[0].num_ctx, 2048u);
  EXPECT_EQ(r->samples[1].num_ctx, 8192u);
  for (const SweepSample& s : r->samples) {
    SCOPED_TRACE(s.num_ctx);
    EXPECT_EQ(s.gpu_fraction, 1.0);  // the bundled GPU holds the whole model at both sizes
    EXPECT_GT(s.gen_tps, 0.0);
    EXPECT_GT(s.load_s, 0.0);
  }
  EXPECT_GT(r->prefill_tps, 0.0);
  EXPECT_GT(r->prefill_prompt_tokens, 0u);

  struct Want {
    const char* method;
    const char* path;
    std::string body;
  };
  // For each rung the sweep sends a generation chat, then a /api/ps placement query. It ends with
  // one prefill chat that predicts 8 tokens.
  const Want want[] = {
      {"POST", "/api/chat", chat_body("qwen3.5:9b", std::string(GEN_PROMPT), 2048, 48)},
      {"GET", "/api/ps", ""},
      {"POST", "/api/chat", chat_body("qwen3.5:9b", std::string(GEN_PROMPT), 8192, 48)},
      {"GET", "/api/ps", ""},
      {"POST", "/api/chat", chat_body("qwen3.5:9b", prefill_prompt(), 8192, 8)},
  };
  const std::vector<json> got = sweep_requests();
  ASSERT_EQ(got.size(), std::size(want));
  for (std::size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i]["method"], want[i].method);
    EXPECT_EQ(got[i]["path"], want[i].path);
    EXPECT_EQ(got[i]["body"], want[i].body);
    EXPECT_EQ(got[i]["conn"], got[0]["conn"]);  // one kept-alive connection throughout
  }
}

TEST_F(Sweep, LadderIsSampledAsGivenAndSetsThePrefillSize) {
  struct Row {
    const char* name;
    std::vector<std::uint32_t> ladder;
    std::uint32_t prefill_ctx;
  };
  // prefill_ctx matches the largest rung capped at 16384, or 8192 with no rung. For {65536, 2048}
  // the largest is 65536, which caps to 16384, not the last rung 2048.
  const Row rows[] = {
      {"empty ladder: one prefill chat at 8192", {}, 8192},
      {"descending order is kept; prefill capped at 16384", {65536, 2048}, 16384},
      {"a single small rung", {4096}, 4096},
      {"duplicates give two samples", {3000, 3000}, 3000},
  };
  // The fixture's server and log persist across rows, so seen counts the entries that earlier rows
  // left.
  std::size_t seen = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Result<SweepResult> r = sweep(row.ladder, 16);
    ASSERT_TRUE(r.ok()) << r.error();
    std::vector<std::uint32_t> sampled;
    for (const SweepSample& s : r->samples) sampled.push_back(s.num_ctx);
    EXPECT_EQ(sampled, row.ladder);

    std::vector<json> got = sweep_requests();
    got.erase(got.begin(), got.begin() + static_cast<std::ptrdiff_t>(seen));
    seen += got.size();
    // Each rung costs a chat and a ps query, plus one prefill chat in all. An empty ladder sends 1
    // request, and {3000, 3000} sends 5.
    ASSERT_EQ(got.size(), 2 * row.ladder.size() + 1);
    for (std::size_t i = 0; i < row.ladder.size(); ++i) {
      EXPECT_EQ(got[2 * i]["body"], chat_body("qwen3.5:9b", std::string(GEN_PROMPT), row.ladder[i], 16));
      EXPECT_EQ(got[2 * i + 1]["path"], "/api/ps");
    }
    EXPECT_EQ(got.back()["body"], chat_body("qwen3.5:9b", prefill_prompt(), row.prefill_ctx, 8));
  }
}

// A failed chat returns an error with no partial result. The message names the step ("chat @ ctx
// N: " or "prefill sample: "), followed by the server's status line and body.
TEST(SweepFailure, AFailedChatEndsTheSweepAtOnce) {
  struct Row {
    const char* name;
    std::vector<std::uint32_t> ladder;
    int chats_before_failure;
    std::string want_prefix;
    std::size_t requests;
  };
  // "after" counts the chats that pass before the fault fires once. In row one, 2048 and 8192 pass
  // with their ps queries (4 requests), and the third chat fails, with no ps after it, for 5. In
  // row two, a chat and a ps are followed by the failing prefill, for 3.
  const Row rows[] = {
      {"third generation sample", {2048, 8192, 16384}, 2, "chat @ ctx 16384: ", 5},
      {"prefill sample", {2048}, 1, "prefill sample: ", 3},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A fresh server per row, so that the fault's request counter starts at zero.
    simtest::SimEnv own;
    ASSERT_TRUE(own.start_server());
    own.write("faults.json", json{{"/api/chat",
                                   {{"status", 500},
                                    {"body", R"({"error":"llama runner process has terminated"})"},
                                    {"after", row.chats_before_failure},
                                    {"times", 1}}}}
                                 .dump());
    testing::Runner run;
    Result<ollama::OllamaClient> c = ollama::ollama_client_new(own.base_url());
    ASSERT_TRUE(c.ok());
    const Result<SweepResult> r = run(run_bench(*c, "qwen3.5:9b", row.ladder, 48));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(),
              row.want_prefix + R"(status 500 Internal Server Error: {"error":"llama runner process has terminated"})");
    std::size_t sent = 0;
    // A bool adds as 0 or 1, so this counts the logged requests that are not readiness polls.
    for (const json& line : own.lines("requests.jsonl")) sent += line["path"] != "/api/version";
    EXPECT_EQ(sent, row.requests);
  }
}

TEST_F(Sweep, PlacementComesFromTheRunningModelList) {
  // Builds a /api/ps body listing one model with its total size and the part held in VRAM.
  auto ps_reply = [](const char* name, std::uint64_t size, std::uint64_t size_vram) {
    return json{{"models", json::array({{{"name", name}, {"size", size}, {"size_vram", size_vram}}})}}.dump();
  };
  struct Row {
    const char* name;
    json fault;  // for /api/ps; null: the server's own reply
    double want;
  };
  // gpu_fraction is size_vram over size, capped at 1, and 0 when size is 0. So 620/1000 gives 0.62
  // and 1500/1000 caps to 1.0. An absent model, an error status or a non-JSON reply all read as 0.
  const Row rows[] = {
      {"the server's own reply", nullptr, 1.0},
      {"a share", {{"body", ps_reply("qwen3.5:9b", 1000, 620)}}, 0.62},
      {"matched through the base name", {{"body", ps_reply("qwen3.5:latest", 1000, 250)}}, 0.25},
      {"size_vram above size is capped", {{"body", ps_reply("qwen3.5:9b", 1000, 1500)}}, 1.0},
      {"size 0", {{"body", ps_reply("qwen3.5:9b", 0, 1500)}}, 0.0},
      {"size_vram 0", {{"body", ps_reply("qwen3.5:9b", 1000, 0)}}, 0.0},
      {"model not listed", {{"body", ps_reply("llama3.1:8b", 1000, 1000)}}, 0.0},
      {"nothing running", {{"body", R"({"models":[]})"}}, 0.0},
      {"ps failing", {{"status", 500}}, 0.0},
      {"ps reply not JSON", {{"body", "<html>"}}, 0.0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Faults are rewritten for each row, so one row's fault never carries into the next.
    set_faults(row.fault.is_null() ? json::object() : json{{"/api/ps", row.fault}});
    const Result<SweepResult> r = sweep({2048});
    ASSERT_TRUE(r.ok()) << r.error();  // a placement failure never ends the sweep
    ASSERT_EQ(r->samples.size(), 1u);
    EXPECT_DOUBLE_EQ(r->samples[0].gpu_fraction, row.want);
  }
}

TEST_F(Sweep, SpilledModelReadsAsAPartialShare) {
  // f16 KV of qwen3.5:9b at 65536 does not fit the bundled 16 GiB GPU.
  const Result<SweepResult> r = sweep({65536});
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_EQ(r->samples.size(), 1u);
  EXPECT_GT(r->samples[0].gpu_fraction, 0.0);
  // A partial spill lands strictly between 0 and the threshold, so fully_on_gpu reports false for
  // it.
  EXPECT_LT(r->samples[0].gpu_fraction, FULL_GPU_THRESHOLD);
}

TEST_F(Sweep, SpeedsAndLoadTimeFromTheReplies) {
  struct Row {
    const char* name;
    json reply;
    double gen_tps, load_s, prefill_tps;
    std::uint64_t prefill_tokens;
  };
  // 48 tokens over 1.2 s give 40. A load_duration of 2.5e9 ns is 2.5 s. The prefill's 4000 prompt
  // tokens over 2 s give 2000.
  const Row rows[] = {
      {"ordinary durations",
       {{"eval_count", 48},
        {"eval_duration", 1200000000},
        {"load_duration", 2500000000},
        {"prompt_eval_count", 4000},
        {"prompt_eval_duration", 2000000000}},
       40.0, 2.5, 2000.0, 4000},
      {"zero durations give 0, not NaN or infinity",
       {{"eval_count", 48}, {"eval_duration", 0}, {"load_duration", 0}, {"prompt_eval_count", 4000},
        {"prompt_eval_duration", 0}},
       0.0, 0.0, 0.0, 4000},
      {"no counts at all", json::object(), 0.0, 0.0, 0.0, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The same body answers both the generation chat and the prefill chat, so one reply feeds
    // every field checked.
    set_faults({{"/api/chat", {{"body", row.reply.dump()}}}});
    const Result<SweepResult> r = sweep({2048});
    ASSERT_TRUE(r.ok()) << r.error();
    ASSERT_EQ(r->samples.size(), 1u);
    // Exact equality, not DOUBLE_EQ: zero durations must give exactly 0.
    EXPECT_EQ(r->samples[0].gen_tps, row.gen_tps);
    EXPECT_EQ(r->samples[0].load_s, row.load_s);
    EXPECT_EQ(r->prefill_tps, row.prefill_tps);
    EXPECT_EQ(r->prefill_prompt_tokens, row.prefill_tokens);
  }
}

}  // namespace
}  // namespace kelvane::bench
