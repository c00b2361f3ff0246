// The jobs end to end against the stand-ins: the `ollama serve` simulator on
// a port of its own and the `powershell` stand-in on PATH, with the
// dashboard served in this process.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "dashboard/routes.hpp"
#include "loopback.hpp"
#include "tools/harness.hpp"

namespace kelvane::dashboard {
namespace {

using nlohmann::json;
using testing::post_json;
using testing::request;
using testing::TestServer;

// Sets an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

std::vector<std::string> keys_of(const json& object) {
  std::vector<std::string> out;
  for (auto it = object.begin(); it != object.end(); ++it) out.push_back(it.key());
  return out;
}

class DashboardJobs : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(sim.start_server()); }

  simtest::SimEnv sim;
  simtest::TempDir home;
  // The apply job writes its Modelfile into the home directory.
  ScopedEnv userprofile{"USERPROFILE", std::nullopt};
  ScopedEnv home_var{"HOME", home.path().string()};
  ScopedEnv stop_pause{"KELVANE_SIM_STOP_PAUSE_MS", "0"};
  // Given with a trailing "/", as a user may type it.
  TestServer server{dashboard_router(std::make_shared<const DashboardState>(DashboardState{sim.base_url() + "/"}))};
  std::uint16_t port() const { return server.port(); }

  std::vector<json> requests_to(const std::string& path) const {
    std::vector<json> out;
    for (const json& line : sim.lines("requests.jsonl")) {
      if (line["path"] == path) out.push_back(line);
    }
    return out;
  }

  // The KV-cache type each start of the model server got, from the
  // `skip`-th start on: "stock" when none was set.
  std::vector<std::string> start_types(std::size_t skip) const {
    std::vector<std::string> out;
    const auto starts = sim.lines("serve-env.jsonl");
    for (std::size_t i = skip; i < starts.size(); ++i) {
      const json& type = starts[i]["OLLAMA_KV_CACHE_TYPE"];
      out.push_back(type.is_null() ? "stock" : type.get<std::string>());
    }
    return out;
  }

  // Waits until the model server has been started more than `count` times;
  // false once the harness's safety net has passed. Counts whole lines only:
  // a start may be writing its line just now.
  bool wait_for_starts(std::size_t count) const {
    const auto give_up = std::chrono::steady_clock::now() + simtest::k_safety_net;
    while (std::chrono::steady_clock::now() < give_up) {
      const std::string text = sim.text("serve-env.jsonl");
      if (static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) > count) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
};

TEST_F(DashboardJobs, ModelsListsNamesAndDecimalGigabytes) {
  const auto r = request(port(), "GET", "/api/models");
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(r.header("content-type"), "application/json");
  const json doc = json::parse(r.body);
  EXPECT_EQ(keys_of(doc), (std::vector<std::string>{"models"}));
  ASSERT_EQ(doc["models"].size(), 4u);
  EXPECT_EQ(doc["models"][0]["name"], "qwen3.5:9b");
  for (const json& m : doc["models"]) {
    EXPECT_EQ(keys_of(m), (std::vector<std::string>{"name", "size_gb"}));
    EXPECT_TRUE(m["size_gb"].is_number_float());
    EXPECT_GT(m["size_gb"].get<double>(), 0.5);
    EXPECT_LT(m["size_gb"].get<double>(), 50.0);
  }
}

TEST_F(DashboardJobs, ProfileAnswersTheFiveDocuments) {
  const auto r = post_json(port(), "/api/profile", R"({"model":"qwen3.5:9b","ctx":[2048]})");
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(r.header("content-type"), "application/json");
  // Keys in ascending order, and written compactly.
  EXPECT_EQ(r.body.rfind("{\"bench\":{\"prefill_prompt_tokens\":", 0), 0u) << r.body;
  const json doc = json::parse(r.body);
  EXPECT_EQ(keys_of(doc), (std::vector<std::string>{"bench", "findings", "hardware", "model", "recommendation"}));

  EXPECT_EQ(keys_of(doc["bench"]), (std::vector<std::string>{"prefill_prompt_tokens", "prefill_tps", "samples"}));
  ASSERT_EQ(doc["bench"]["samples"].size(), 1u);
  EXPECT_EQ(doc["bench"]["samples"][0]["num_ctx"], 2048);
  EXPECT_EQ(doc["bench"]["samples"][0]["gpu_fraction"], 1.0);
  EXPECT_EQ(keys_of(doc["bench"]["samples"][0]),
            (std::vector<std::string>{"gen_tps", "gpu_fraction", "load_s", "num_ctx"}));

  EXPECT_EQ(keys_of(doc["hardware"]), (std::vector<std::string>{"backend", "gpu_name", "unified_memory", "vram_bytes"}));
  EXPECT_EQ(doc["hardware"]["backend"], "Vulkan");
  EXPECT_TRUE(doc["hardware"]["gpu_name"].is_string());
  EXPECT_TRUE(doc["hardware"]["vram_bytes"].is_number_unsigned());

  const json model = doc["model"];
  EXPECT_EQ(keys_of(model), (std::vector<std::string>{"family", "native_ctx", "params", "quant", "thinking", "tools"}));
  EXPECT_EQ(model["native_ctx"], 262144);
  EXPECT_TRUE(model["thinking"].is_boolean());

  ASSERT_TRUE(doc["findings"].is_array());
  ASSERT_FALSE(doc["findings"].empty());
  for (const json& f : doc["findings"]) {
    EXPECT_EQ(keys_of(f), (std::vector<std::string>{"detail", "severity", "title"}));
    EXPECT_TRUE(f["severity"] == "Good" || f["severity"] == "Info" || f["severity"] == "Warn" ||
                f["severity"] == "Critical");
  }
  EXPECT_EQ(doc["recommendation"]["optimal_ctx"], 2048);
  EXPECT_EQ(doc["recommendation"]["model"], "qwen3.5:9b");

  // The request's ladder, and 32 generated tokens when the body names none.
  const auto chats = requests_to("/api/chat");
  ASSERT_EQ(chats.size(), 2u);  // the rung, then the prefill sample
  const json first = json::parse(chats[0]["body"].get<std::string>());
  EXPECT_EQ(first["options"]["num_ctx"], 2048);
  EXPECT_EQ(first["options"]["num_predict"], 32);
}

// An empty ladder or a context size of 0 never reaches a job: nothing is
// asked of the model server and no PowerShell runs.
TEST_F(DashboardJobs, ContextSizesOfZeroAndAnEmptyLadderAreRefusedBeforeAnyJob) {
  struct Row {
    const char* path;
    std::string body;
    std::string detail;
  };
  const Row rows[] = {
      {"/api/profile", R"(["qwen3.5:9b",[],7])",
       "[1]: invalid length 0, expected at least one context size at line 1 column 16"},
      {"/api/profile", R"({"model":"qwen3.5:9b","ctx":[2048,0]})",
       "ctx[1]: invalid value: integer `0`, expected a nonzero u32 at line 1 column 35"},
      {"/api/deep", R"({"model":"qwen3.5:9b","num_ctx":0})",
       "num_ctx: invalid value: integer `0`, expected a nonzero u32 at line 1 column 33"},
      {"/api/apply", R"({"model":"qwen3.5:9b","num_ctx":0,"kv_type":"q8_0"})",
       "num_ctx: invalid value: integer `0`, expected a nonzero u32 at line 1 column 33"},
  };
  const std::size_t requests_before = sim.lines("requests.jsonl").size();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.body);
    const auto r = post_json(port(), row.path, row.body);
    EXPECT_EQ(r.status, 422u);
    EXPECT_EQ(r.body, "Failed to deserialize the JSON body into the target type: " + row.detail);
  }
  EXPECT_EQ(sim.lines("requests.jsonl").size(), requests_before);
  EXPECT_TRUE(sim.lines("powershell-calls.jsonl").empty());
  EXPECT_TRUE(sim.lines("create-calls.jsonl").empty());
}

TEST_F(DashboardJobs, ProfileOfAnUnknownModelFailsAtItsFacts) {
  const auto r = post_json(port(), "/api/profile", R"({"model":"nope:1b"})");
  EXPECT_EQ(r.status, 502u);
  EXPECT_EQ(r.header("content-type"), "application/json");
  EXPECT_EQ(r.body.rfind("{\"error\":\"status 404 Not Found: ", 0), 0u) << r.body;
  EXPECT_TRUE(requests_to("/api/chat").empty());
}

// The bundled machine with two more models whose stated context leaves the
// ladder empty: 0, and 4294967296 (its low 32 bits are 0).
class DashboardJobsEmptyLadder : public DashboardJobs {
 protected:
  void SetUp() override {
    std::ifstream bundled(simtest::bin_dir() + "/default-machine.json");
    json machine = json::parse(bundled);
    json model = machine["models"][0];
    model["name"] = "zero:1b";
    model["context_length"] = 0;
    machine["models"].push_back(model);
    model["name"] = "big:1b";
    model["context_length"] = 4294967296ULL;
    machine["models"].push_back(model);
    sim.write("machine.json", machine.dump());
    DashboardJobs::SetUp();
  }
};

// The ladder of the model's own context holds no rung: 502 before any sample,
// with the stated length whole. A "ctx" in the request is still swept.
TEST_F(DashboardJobsEmptyLadder, ProfileStopsBeforeAnySample) {
  for (const auto& [model, stated] : {std::pair{"zero:1b", "0"}, std::pair{"big:1b", "4294967296"}}) {
    SCOPED_TRACE(model);
    const std::size_t chats_before = requests_to("/api/chat").size();
    const auto r = post_json(port(), "/api/profile", std::string(R"({"model":")") + model + R"("})");
    EXPECT_EQ(r.status, 502u);
    EXPECT_EQ(r.header("content-type"), "application/json");
    EXPECT_EQ(json::parse(r.body),
              (json{{"error", std::string("no context size to sweep: model '") + model +
                                  "' states a native context of " + stated + " (pass --ctx)"}}));
    EXPECT_EQ(requests_to("/api/chat").size(), chats_before);

    const auto named = post_json(port(), "/api/profile", std::string(R"({"model":")") + model + R"(","ctx":[2048]})");
    ASSERT_EQ(named.status, 200u) << named.body;
    const json doc = json::parse(named.body);
    EXPECT_EQ(doc["bench"]["samples"].size(), 1u);
    EXPECT_EQ(doc["model"]["native_ctx"].dump(), stated);
  }
}

TEST_F(DashboardJobs, ApplyCreatesTheModelAndPersistsTheEnvironment) {
  const auto r = post_json(port(), "/api/apply", R"({"model":"qwen3.5:9b","num_ctx":8192,"kv_type":"q8_0"})");
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(r.body.rfind("{\"steps\":[", 0), 0u) << r.body;
  const json doc = json::parse(r.body);
  EXPECT_EQ(doc["tuned_model"], "qwen3.5-tuned");
  ASSERT_EQ(doc["steps"].size(), 4u);
  EXPECT_EQ(doc["steps"][2], "persisted OLLAMA_FLASH_ATTENTION=1");
  EXPECT_EQ(doc["steps"][3], "persisted OLLAMA_KV_CACHE_TYPE=q8_0");

  const auto creates = sim.lines("create-calls.jsonl");
  ASSERT_EQ(creates.size(), 1u);
  const std::string modelfile = (home.path() / "qwen3.5-tuned.Modelfile").string();
  EXPECT_EQ(creates[0]["argv"], json({"create", "qwen3.5-tuned", "-f", modelfile}));
  EXPECT_EQ(creates[0]["modelfile"], "FROM qwen3.5:9b\nPARAMETER num_ctx 8192\n");
}

TEST_F(DashboardJobs, ApplyRefusesAnEmptyKvTypeBeforeWritingAnything) {
  const auto r = post_json(port(), "/api/apply", R"({"model":"qwen3.5:9b","num_ctx":8192,"kv_type":""})");
  EXPECT_EQ(r.status, 502u);
  EXPECT_EQ(r.body, "{\"error\":\"invalid KV cache type '' (expected a token like q8_0)\"}");
  EXPECT_TRUE(sim.lines("create-calls.jsonl").empty());
  EXPECT_FALSE(std::filesystem::exists(home.path() / "qwen3.5-tuned.Modelfile"));
}

TEST_F(DashboardJobs, ApplyAddressedToAForeignHostChangesNothing) {
  // What a page on another origin sends once its name points at 127.0.0.1.
  const std::string body = R"({"model":"qwen3.5:9b","num_ctx":8192,"kv_type":"q8_0"})";
  testing::RawConnection c(port());
  ASSERT_TRUE(c.send("POST /api/apply HTTP/1.1\r\nHost: rebound.example:" + std::to_string(port()) +
                     "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                     "\r\n\r\n" + body));
  const auto r = c.read_reply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 403u);
  EXPECT_FALSE(std::filesystem::exists(home.path() / "qwen3.5-tuned.Modelfile"));
  EXPECT_TRUE(sim.lines("create-calls.jsonl").empty());
  EXPECT_TRUE(sim.lines("powershell-calls.jsonl").empty());
  EXPECT_FALSE(std::filesystem::exists(sim.state() / "user-env.json"));
}

TEST_F(DashboardJobs, DeepAnswersItsRowsAndWinner) {
  struct Row {
    const char* name;
    std::string body;
    json faults;  // faults.json for the model server
    std::size_t rows;
    std::size_t best;
    json best_kv;
  };
  const Row rows[] = {
      {"one type", R"({"model":"qwen3.5:9b","num_ctx":2048,"kv_types":["q8_0"]})", json::object(), 1, 0, "q8_0"},
      {"no types: only the restore", R"({"model":"qwen3.5:9b","num_ctx":2048,"kv_types":[]})", json::object(), 0,
       0, nullptr},
      // Nothing measured: no row is named, so the page has no type to persist.
      {"every generation fails: no winner", R"({"model":"qwen3.5:9b","num_ctx":2048})",
       {{"/api/chat", {{"status", 500}, {"body", R"({"error":"no runner"})"}}}}, 2, 2, nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    sim.write("faults.json", row.faults.dump());
    const auto r = post_json(port(), "/api/deep", row.body);
    ASSERT_EQ(r.status, 200u) << r.body;
    const json doc = json::parse(r.body);
    EXPECT_EQ(keys_of(doc), (std::vector<std::string>{"best", "best_kv", "num_ctx", "samples"}));
    EXPECT_EQ(doc["best"], row.best);
    EXPECT_EQ(doc["best_kv"], row.best_kv);
    EXPECT_EQ(doc["num_ctx"], 2048);
    ASSERT_EQ(doc["samples"].size(), row.rows);
    for (const json& s : doc["samples"]) {
      EXPECT_EQ(keys_of(s), (std::vector<std::string>{"gen_tps", "gpu_fraction", "kv_type", "note", "prefill_tps"}));
    }
  }
}

TEST_F(DashboardJobs, DeepWithARefusedTypeAnswers502AndLeavesTheServerAlone) {
  // The refused type comes second: the list is checked before the first restart.
  const auto r =
      post_json(port(), "/api/deep", R"({"model":"qwen3.5:9b","num_ctx":2048,"kv_types":["f16","q8-0"]})");
  EXPECT_EQ(r.status, 502u);
  EXPECT_EQ(r.body, "{\"error\":\"invalid KV cache type 'q8-0' (expected a token like q8_0)\"}");
  EXPECT_TRUE(sim.lines("powershell-calls.jsonl").empty());
  EXPECT_TRUE(sim.wait_ready());
}

// Two A/Bs with the types in opposite orders and a profile, sent while the
// first A/B runs: each waits for the jobs before it, so each measures under
// the server it set up itself and answers exactly what it answers alone.
TEST_F(DashboardJobs, MeasuringJobsSentTogetherAnswerWhatTheyAnswerAlone) {
  const std::string forward = R"({"model":"qwen3.5:9b","num_ctx":32768,"kv_types":["f16","q8_0"]})";
  const std::string backward = R"({"model":"qwen3.5:9b","num_ctx":32768,"kv_types":["q8_0","f16"]})";
  const std::string profile = R"({"model":"qwen3.5:9b","ctx":[8192,32768]})";
  // Alone. Each A/B ends on a freshly started stock server, which is where
  // the profile runs in both rounds.
  const auto forward_alone = post_json(port(), "/api/deep", forward);
  const auto backward_alone = post_json(port(), "/api/deep", backward);
  const auto profile_alone = post_json(port(), "/api/profile", profile);
  ASSERT_EQ(forward_alone.status, 200u) << forward_alone.body;
  ASSERT_EQ(backward_alone.status, 200u) << backward_alone.body;
  ASSERT_EQ(profile_alone.status, 200u) << profile_alone.body;

  // Together: the others are sent once the first A/B has restarted the server.
  const std::size_t starts_before = sim.lines("serve-env.jsonl").size();
  auto forward_together = std::async(std::launch::async, [&] { return post_json(port(), "/api/deep", forward); });
  ASSERT_TRUE(wait_for_starts(starts_before));
  auto backward_together = std::async(std::launch::async, [&] { return post_json(port(), "/api/deep", backward); });
  auto profile_together = std::async(std::launch::async, [&] { return post_json(port(), "/api/profile", profile); });
  const auto forward_reply = forward_together.get();
  const auto backward_reply = backward_together.get();
  const auto profile_reply = profile_together.get();

  EXPECT_EQ(forward_reply.status, 200u);
  EXPECT_EQ(forward_reply.body, forward_alone.body);
  EXPECT_EQ(backward_reply.status, 200u);
  EXPECT_EQ(backward_reply.body, backward_alone.body);
  EXPECT_EQ(profile_reply.status, 200u);
  EXPECT_EQ(profile_reply.body, profile_alone.body);
  // One A/B's restarts, then the other's, never mixed.
  EXPECT_EQ(start_types(starts_before),
            (std::vector<std::string>{"stock", "q8_0", "stock", "q8_0", "stock", "stock"}));
}

}  // namespace
}  // namespace kelvane::dashboard
