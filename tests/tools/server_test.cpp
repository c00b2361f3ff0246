// `ollama serve` seen from a client: framing, keep-alive, the placement a chat
// leaves in /api/ps, errors, `create`, and the fault knobs.
#include <gtest/gtest.h>
#include <httplib.h>

#include <nlohmann/json.hpp>

#include "harness.hpp"

namespace simtest {
namespace {

using nlohmann::json;

// Builds the non-streaming, non-thinking chat body used throughout: num_ctx picks the context the
// model loads at and num_predict caps the reply tokens. nlohmann::json objects keep their keys
// sorted, so the same arguments always dump to the same string, which KeepsConnectionsAlive
// compares byte for byte with the logged body.
std::string chat_body(const std::string& model, unsigned num_ctx, unsigned num_predict) {
  return json{{"messages", json::array({{{"content", "Reply with the single word: ok"}, {"role", "user"}}})},
              {"model", model},
              {"options", {{"num_ctx", num_ctx}, {"num_predict", num_predict}}},
              {"stream", false},
              {"think", false}}
      .dump();
}

// Each test gets its own SimEnv with a server already started; if the start fails, ASSERT_TRUE in
// SetUp ends the test before its body runs.
class Serve : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(env.start_server()); }

  // Each helper call below builds a fresh client object from this, so the fixture's post and get
  // calls do not share a client.
  httplib::Client client() { return patient_client(env.port()); }

  // A missing reply is reported and yields a null json, so later index reads find nothing instead
  // of crashing. json::parse throws on a body that is not JSON, and gtest reports that as a
  // failure of the test.
  json post(const std::string& path, const std::string& body, int want_status = 200) {
    auto c = client();
    auto res = c.Post(path.c_str(), body, "application/json");
    EXPECT_TRUE(res);
    if (!res) return {};
    EXPECT_EQ(res->status, want_status) << res->body;
    return json::parse(res->body);
  }

  // Unlike post, the status is not checked here; only the body is parsed.
  json get(const std::string& path) {
    auto c = client();
    auto res = c.Get(path.c_str());
    EXPECT_TRUE(res);
    return res ? json::parse(res->body) : json();
  }

  // gpu share of the one running model, as the profiler computes it
  double running_share() {
    // The share is size_vram over size. For example, a size of 8e9 with size_vram 6e9 gives 0.75,
    // and 1.0 means the model sits wholly in VRAM. With no running model the expectation fails and
    // -1 is returned.
    json ps = get("/api/ps");
    EXPECT_EQ(ps["models"].size(), 1u);
    if (ps["models"].empty()) return -1;
    double size = ps["models"][0]["size"].get<double>();
    return ps["models"][0]["size_vram"].get<double>() / size;
  }

  SimEnv env;
};

// Each row names the framing it must get: chunked replies must carry no Content-Length, and every
// other reply must carry one.
TEST_F(Serve, SmallRepliesCarryContentLengthLargeOnesAreChunked) {
  struct Row {
    const char* name;
    const char* method;
    const char* path;
    std::string body;
    int status;
    bool chunked;
  };
  const Row rows[] = {
      {"version", "GET", "/api/version", "", 200, false},
      {"running models, none", "GET", "/api/ps", "", 200, false},
      {"short chat", "POST", "/api/chat", chat_body("qwen3.5:9b", 2048, 8), 200, false},
      {"error body", "POST", "/api/chat", chat_body("nosuch", 2048, 8), 404, false},
      {"show with its tensor list", "POST", "/api/show", R"({"model":"qwen3.5:9b"})", 200, true},
      {"tags of four models, under 2 KiB", "GET", "/api/tags", "", 200, false},
      {"long chat reply", "POST", "/api/chat", chat_body("qwen3.5:9b", 2048, 600), 200, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto c = client();
    // The method string picks Get or Post; GET rows send no body.
    auto res = std::string(row.method) == "GET" ? c.Get(row.path) : c.Post(row.path, row.body, "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, row.status);
    EXPECT_EQ(res->get_header_value("Transfer-Encoding") == "chunked", row.chunked);
    EXPECT_EQ(res->has_header("Content-Length"), !row.chunked);
    EXPECT_EQ(res->get_header_value("Content-Type"), "application/json; charset=utf-8");
    // Both framings must still deliver one complete JSON value.
    EXPECT_TRUE(json::accept(res->body));
  }
}

TEST_F(Serve, KeepsConnectionsAlive) {
  // Records written before the test began are counted, so only the four requests made below are
  // compared.
  const std::size_t before = env.lines("requests.jsonl").size();  // the readiness polls
  auto a = client();
  a.set_keep_alive(true);
  ASSERT_TRUE(a.Get("/api/version"));
  ASSERT_TRUE(a.Get("/api/tags"));
  ASSERT_TRUE(a.Post("/api/chat", chat_body("qwen3.5:9b", 2048, 8), "application/json"));
  auto b = client();
  ASSERT_TRUE(b.Get("/api/version"));

  auto all = env.lines("requests.jsonl");
  ASSERT_EQ(all.size(), before + 4);
  // The slice skips the earlier records and keeps just this test's four, in the order they were
  // sent.
  std::vector<json> log(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
  EXPECT_EQ(log[0]["conn"], log[1]["conn"]);
  EXPECT_EQ(log[1]["conn"], log[2]["conn"]);
  // Client a's three requests share one connection id, and client b's request must arrive on
  // another.
  EXPECT_NE(log[2]["conn"], log[3]["conn"]);
  EXPECT_EQ(log[2]["method"], "POST");
  EXPECT_EQ(log[2]["path"], "/api/chat");
  EXPECT_EQ(log[2]["body"], chat_body("qwen3.5:9b", 2048, 8));
}

TEST_F(Serve, ChatLoadsTheModelAtTheRequestedContext) {
  json first = post("/api/chat", chat_body("qwen3.5:9b", 8192, 48));
  // At 8192 tokens the whole model fits in VRAM.
  EXPECT_DOUBLE_EQ(running_share(), 1.0);
  EXPECT_EQ(get("/api/ps")["models"][0]["context_length"], 8192);
  EXPECT_EQ(first["eval_count"], 48);
  EXPECT_EQ(first["done_reason"], "length");
  // Durations are in nanoseconds, so 1'000'000'000 is one second.
  EXPECT_GT(first["load_duration"].get<std::int64_t>(), 1'000'000'000) << "a cold load takes seconds";
  EXPECT_FALSE(first["message"].contains("thinking")) << "think:false";

  json again = post("/api/chat", chat_body("qwen3.5:9b", 8192, 48));
  // The same model at the same num_ctx is already loaded, so the load must take under 0.1 s.
  EXPECT_LT(again["load_duration"].get<std::int64_t>(), 100'000'000) << "already loaded at this size";

  json bigger = post("/api/chat", chat_body("qwen3.5:9b", 65536, 48));
  EXPECT_GT(bigger["load_duration"].get<std::int64_t>(), 1'000'000'000) << "a new size reloads";
  EXPECT_LT(running_share(), 0.99) << "stock f16 KV spills at 64k";
  // Tokens per second is 48 divided by eval_duration in seconds. For example, eval_duration 2e9 ns
  // gives 24 tok/s, so the spilled run must stay under 21.6 tok/s. Both runs asked for 48 tokens.
  double tps_full = 48 / (first["eval_duration"].get<double>() / 1e9);
  double tps_spilled = 48 / (bigger["eval_duration"].get<double>() / 1e9);
  EXPECT_LT(tps_spilled, 0.9 * tps_full);

  json total = bigger;
  // The total must cover at least the load, prefill and generation phases added together.
  EXPECT_GE(total["total_duration"].get<std::int64_t>(),
            total["load_duration"].get<std::int64_t>() + total["prompt_eval_duration"].get<std::int64_t>() +
                total["eval_duration"].get<std::int64_t>());
}

TEST_F(Serve, PromptTokensFollowThePromptAndStopAtTheContext) {
  std::string sentence = "The quarterly report noted steady growth across all regions. ";
  std::string prompt;
  // 320 copies of the sentence make a prompt of several thousand tokens, which fits in 16384 but
  // not in 2048.
  for (int i = 0; i < 320; ++i) prompt += sentence;
  auto body = [&](unsigned num_ctx) {
    return json{{"messages", json::array({{{"content", prompt}, {"role", "user"}}})},
                {"model", "qwen3.5:9b"},
                {"options", {{"num_ctx", num_ctx}, {"num_predict", 8}}},
                {"stream", false},
                {"think", false}}
        .dump();
  };
  json wide = post("/api/chat", body(16384));
  json narrow = post("/api/chat", body(2048));
  EXPECT_GT(wide["prompt_eval_count"].get<int>(), 4000);
  EXPECT_LT(wide["prompt_eval_count"].get<int>(), 16384);
  // At 2048 the prompt is cut to exactly num_ctx tokens.
  EXPECT_EQ(narrow["prompt_eval_count"], 2048);
  // Prefill speed is prompt tokens per second. For example, 5000 tokens over 2e9 ns gives 2500,
  // inside the 500 to 5000 band.
  double prefill = wide["prompt_eval_count"].get<double>() / (wide["prompt_eval_duration"].get<double>() / 1e9);
  EXPECT_GT(prefill, 500);
  EXPECT_LT(prefill, 5000);
}

TEST_F(Serve, ErrorsAnswerAsTheServerDoes) {
  struct Row {
    const char* name;
    const char* path;
    std::string body;
    int status;
    const char* error;
  };
  // The show error names the model with ":latest" added, while the chat error repeats the name as
  // given.
  const Row rows[] = {
      {"unknown model in chat", "/api/chat", chat_body("nosuch", 2048, 8), 404, "model 'nosuch' not found"},
      {"unknown model in show", "/api/show", R"({"model":"nosuch"})", 404, "model 'nosuch:latest' not found"},
      {"empty body", "/api/chat", "", 400, "missing request body"},
      {"no model", "/api/chat", "{}", 400, "model is required"},
      {"thinking asked of a model without it", "/api/chat",
       R"({"model":"llama3.1:8b","messages":[{"role":"user","content":"hi"}],"think":true,"stream":false})", 400,
       "\"llama3.1:8b\" does not support thinking"},
      {"num_ctx of the wrong type", "/api/chat",
       R"({"model":"qwen3.5:9b","messages":[{"role":"user","content":"hi"}],"options":{"num_ctx":"big"},"stream":false})",
       500, "option \"num_ctx\" must be of type integer"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    json reply = post(row.path, row.body, row.status);
    // The whole reply must equal the single error field, so any extra key fails.
    EXPECT_EQ(reply, json({{"error", row.error}}));
  }
  auto c = client();
  // These go through the raw client because the 404 body is plain text, which post would fail to
  // parse as JSON.
  auto unknown = c.Get("/api/nothing");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->status, 404);
  EXPECT_EQ(unknown->body, "404 page not found");
  auto wrong_method = c.Get("/api/chat");
  ASSERT_TRUE(wrong_method);
  // /api/chat exists but only for POST, so a GET gets 405 rather than 404.
  EXPECT_EQ(wrong_method->status, 405);
}

TEST_F(Serve, StreamsUnlessToldNotTo) {
  auto c = client();
  // The body has no "stream" key, so the server's default applies.
  auto res = c.Post("/api/chat", R"({"model":"qwen3.5:9b","messages":[{"role":"user","content":"hi"}],"options":{"num_predict":4}})",
                    "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->get_header_value("Content-Type"), "application/x-ndjson");
  EXPECT_EQ(res->get_header_value("Transfer-Encoding"), "chunked");
  // Streaming sends one JSON object per line, so the body as a whole is not a single JSON value.
  EXPECT_FALSE(json::accept(res->body)) << "several JSON lines, not one value";
}

TEST_F(Serve, CreatedModelIsListedAndLoadsAtItsContext) {
  env.write("tuned.Modelfile", "FROM qwen3.5:9b\nPARAMETER num_ctx 16384\n");
  std::string file = (env.state() / "tuned.Modelfile").string();
  // The CLI registers the model from the Modelfile; a successful create prints nothing to standard
  // output.
  RunResult r = run("ollama", {"create", "qwen3.5-tuned", "-f", file});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "");

  bool listed = false;
  json tags = get("/api/tags");
  // The created model is listed under its name with the ":latest" tag added.
  for (const auto& m : tags["models"]) listed |= m["name"] == "qwen3.5-tuned:latest";
  EXPECT_TRUE(listed);
  json show = post("/api/show", R"({"model":"qwen3.5-tuned"})");
  EXPECT_EQ(show["details"]["parent_model"], "qwen3.5:9b");
  // The parameters text pads the name to a fixed column, so this exact spacing must match.
  EXPECT_NE(show["parameters"].get<std::string>().find("num_ctx                        16384"), std::string::npos);

  post("/api/chat", R"({"model":"qwen3.5-tuned","messages":[{"role":"user","content":"hi"}],"stream":false})");
  // The request gives no num_ctx, so the 16384 from the Modelfile decides the loaded context.
  EXPECT_EQ(get("/api/ps")["models"][0]["context_length"], 16384);

  auto calls = env.lines("create-calls.jsonl");
  ASSERT_EQ(calls.size(), 1u);
  // The recorded argv starts at the subcommand, without the program name.
  EXPECT_EQ(calls[0]["argv"], json({"create", "qwen3.5-tuned", "-f", file}));
}

TEST_F(Serve, FaultKnobsApplyPerPathAndCount) {
  // "after": 1 lets the first chat pass, "times": 1 fails only the second, and later chats pass
  // again. The truncate knob on /api/tags cuts that reply short.
  env.write("faults.json", R"({"/api/chat": {"status": 500, "body": "{\"error\":\"boom\"}", "after": 1, "times": 1},
                               "/api/tags": {"truncate": true}})");
  post("/api/chat", chat_body("qwen3.5:9b", 2048, 8), 200);
  EXPECT_EQ(post("/api/chat", chat_body("qwen3.5:9b", 2048, 8), 500), json({{"error", "boom"}}));
  post("/api/chat", chat_body("qwen3.5:9b", 2048, 8), 200);

  auto c = client();
  auto truncated = c.Get("/api/tags");
  // httplib yields an empty result when the body ends before its Content-Length.
  EXPECT_FALSE(truncated) << "the body ends before its Content-Length";
  // The same client object is reused for this request after the cut.
  EXPECT_TRUE(c.Get("/api/version")) << "the server goes on after the cut";
}

TEST_F(Serve, ASecondServerOnTheTakenPortFailsAndLeavesTheFirstAlone) {
  const long first = std::stol(env.text("ollama.pid"));
  const std::string port = std::to_string(env.port());
  for (const std::string& host : {"127.0.0.1:" + port, ":" + port}) {
    SCOPED_TRACE(host);
    RunResult second = run("ollama", {"serve"}, {{"OLLAMA_HOST", host}});
    EXPECT_EQ(second.exit_code, 1);
    EXPECT_EQ(second.err, "Error: listen tcp 127.0.0.1:" + port + ": bind: address already in use\n");
  }
  EXPECT_TRUE(get("/api/version").contains("version")) << "the first server still answers";
  // The failed starts left no pid file, and the first server's log was not rotated away.
  std::vector<std::string> pid_files;
  for (const auto& entry : std::filesystem::directory_iterator(env.state())) {
    std::string name = entry.path().filename().string();
    // rfind with position 0 tests for the "serve-" prefix.
    if (name.rfind("serve-", 0) == 0 && entry.path().extension() == ".pid") pid_files.push_back(name);
  }
  EXPECT_EQ(pid_files, std::vector<std::string>{"serve-" + std::to_string(first) + ".pid"});
  EXPECT_EQ(std::stol(env.text("ollama.pid")), first);
  // A server-1.log would mean the first server's log had been rotated away.
  EXPECT_FALSE(std::filesystem::exists(env.state() / "server-1.log"));
  EXPECT_NE(env.text("server.log").find("msg=\"Listening on 127.0.0.1:" + port), std::string::npos);
}

TEST(ServeStart, ReadsFlashAttentionAndKvTypeOnceAtStart) {
  struct Row {
    const char* name;
    // A nullopt value stands for the variable left unset in the server's environment.
    std::optional<std::string> fa, kv;
    const char* effective;
    bool fits_64k;
  };
  // A q8_0 KV cache takes effect only together with flash attention; otherwise the server falls
  // back to f16, which does not fit at 64k.
  const Row rows[] = {
      {"q8_0 with flash attention", "1", "q8_0", "q8_0", true},
      {"q8_0 without flash attention", std::nullopt, "q8_0", "f16", false},
      {"stock", "1", std::nullopt, "f16", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SimEnv env;
    ASSERT_TRUE(env.start_server({{"OLLAMA_FLASH_ATTENTION", row.fa}, {"OLLAMA_KV_CACHE_TYPE", row.kv}}));
    auto start = env.lines("serve-env.jsonl");
    ASSERT_EQ(start.size(), 1u);
    EXPECT_EQ(start[0]["kv_cache_type"], row.effective);
    // The raw variable is recorded as given, or as null when unset, apart from the effective type.
    EXPECT_EQ(start[0]["OLLAMA_KV_CACHE_TYPE"], row.kv ? json(*row.kv) : json());

    httplib::Client c = patient_client(env.port());
    ASSERT_TRUE(c.Post("/api/chat", chat_body("qwen3.5:9b", 65536, 8), "application/json"));
    json ps = json::parse(c.Get("/api/ps")->body);
    // The model fits only when all of its size is in VRAM.
    EXPECT_EQ(ps["models"][0]["size"] == ps["models"][0]["size_vram"], row.fits_64k);
  }
}

TEST(Create, FailsWithTheCommandsMessages) {
  struct Row {
    const char* name;
    std::string modelfile;  // empty: no file at all
    const char* message;
  };
  const Row rows[] = {
      {"unknown source model", "FROM nosuch:1b\nPARAMETER num_ctx 8192\n", "Error: pull model manifest: file does not exist"},
      {"missing file", "", "Error: specified Modelfile wasn't found"},
      {"unknown parameter", "FROM qwen3.5:9b\nPARAMETER bogus 1\n", "Error: unknown parameter 'bogus'"},
      {"bad number", "FROM qwen3.5:9b\nPARAMETER num_ctx lots\n", "Error: invalid int value [lots]"},
      {"no FROM", "PARAMETER num_ctx 8192\n", "Error: no FROM line"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SimEnv env;
    std::string file = (env.state() / "x.Modelfile").string();
    // The "missing file" row writes nothing, so create is pointed at a path that does not exist.
    if (!row.modelfile.empty()) env.write("x.Modelfile", row.modelfile);
    RunResult r = run("ollama", {"create", "x-tuned", "-f", file});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find(row.message), std::string::npos) << r.err;
    // A failed create must leave no models.json behind.
    EXPECT_FALSE(std::filesystem::exists(env.state() / "models.json"));
    EXPECT_EQ(env.lines("create-calls.jsonl").size(), 1u) << "the call is recorded even when it fails";
  }
}

}  // namespace
}  // namespace simtest
