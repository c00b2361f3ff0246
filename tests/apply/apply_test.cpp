// The apply procedure against the stand-ins: the `ollama` command records each
// `create` and registers the model, the `powershell` stand-in records each
// SetEnvironmentVariable in user-env.json. The stand-ins are found on PATH,
// as the real programs would be.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "apply/apply.hpp"
#include "scoped_env.hpp"
#include "support/run_sync.hpp"
#include "tools/harness.hpp"

namespace kelvane::apply {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using nlohmann::json;
using testing::ScopedEnv;

// Returns nullopt when the file cannot be opened, so a missing file compares unequal to any
// string, an empty one included; binary mode keeps the bytes as written.
std::optional<std::string> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Returns nullopt for a missing file; json::parse throws on text that is not JSON, which fails the
// test instead of comparing.
std::optional<json> read_json(const fs::path& path) {
  const auto text = read_file(path);
  if (!text) return std::nullopt;
  return json::parse(*text);
}

// A fresh state folder for the stand-ins, with the Modelfile going to a
// "home" folder in it through HOME (USERPROFILE would win).
class ApplyProcedure : public ::testing::Test {
 public:  // the arrange steps of the failure table reach into the fixture
  // HOME points at a fresh folder and USERPROFILE gets no value, so the Modelfile lands in home.
  // The folder is created here because the tests expect it to exist and, after a refusal, to be
  // empty.
  ApplyProcedure()
      : home(sim.state() / "home"), home_var("HOME", home.string()), userprofile_var("USERPROFILE", std::nullopt) {
    fs::create_directories(home);
  }

  // Runs the procedure to its end through the fixture's runner and hands back its result.
  Result<ApplyOutcome> apply(ApplyParams params) { return run(apply_tuned_model(std::move(params))); }

  fs::path state(const char* file) const { return sim.state() / file; }
  // Collects the third argument of each recorded powershell call, in call order. The tests compare
  // these with the script texts, and they pile up across every apply in one test.
  std::vector<std::string> scripts() const {
    std::vector<std::string> out;
    for (const auto& call : sim.lines("powershell-calls.jsonl")) out.push_back(call["argv"][2].get<std::string>());
    return out;
  }

  // Declaration order matters: home is built from sim.state() and home_var from home, so these
  // three must stay in this order.
  simtest::SimEnv sim;
  fs::path home;
  ScopedEnv home_var;
  ScopedEnv userprofile_var;
  kelvane::testing::Runner run;
};

// With no KV type and flash attention on, the procedure writes the Modelfile, creates the model,
// sets OLLAMA_FLASH_ATTENTION and clears OLLAMA_KV_CACHE_TYPE; the tuned name drops everything
// from the first colon.
TEST_F(ApplyProcedure, WritesTheModelfileCreatesTheModelAndPersistsTheEnvironment) {
  ASSERT_TRUE(sim.start_server());
  const std::string path = (home / "qwen3.5-tuned.Modelfile").string();

  // The fields in order are tag, num_ctx, KV type and flash attention.
  const Result<ApplyOutcome> outcome = apply({"qwen3.5:9b", 8192, std::nullopt, true});

  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(outcome->tuned_model, "qwen3.5-tuned");
  EXPECT_THAT(outcome->steps, ElementsAre("wrote " + path, "created model 'qwen3.5-tuned' (num_ctx 8192)",
                                          "persisted OLLAMA_FLASH_ATTENTION=1",
                                          "cleared OLLAMA_KV_CACHE_TYPE (using stock f16)"));
  EXPECT_EQ(read_file(path), "FROM qwen3.5:9b\nPARAMETER num_ctx 8192\n");

  const auto creates = sim.lines("create-calls.jsonl");
  ASSERT_EQ(creates.size(), 1u);
  EXPECT_EQ(creates[0]["argv"], json({"create", "qwen3.5-tuned", "-f", path}));
  EXPECT_EQ(creates[0]["modelfile"], "FROM qwen3.5:9b\nPARAMETER num_ctx 8192\n");

  httplib::Client client = simtest::patient_client(sim.port());
  const auto tags = client.Get("/api/tags");
  ASSERT_TRUE(tags);
  const json listed = json::parse(tags->body);
  std::vector<std::string> names;
  for (const auto& model : listed["models"]) names.push_back(model["name"].get<std::string>());
  // The server lists the created model with the ":latest" tag added.
  EXPECT_THAT(names, ::testing::Contains("qwen3.5-tuned:latest"));

  // Clearing passes $null as the value, and user-env.json then holds only the flash attention
  // variable.
  EXPECT_THAT(scripts(), ElementsAre("[Environment]::SetEnvironmentVariable('OLLAMA_FLASH_ATTENTION','1','User')",
                                     "[Environment]::SetEnvironmentVariable('OLLAMA_KV_CACHE_TYPE',$null,'User')"));
  EXPECT_EQ(read_json(state("user-env.json")), json({{"OLLAMA_FLASH_ATTENTION", "1"}}));
}

TEST_F(ApplyProcedure, TheKvTypeIsSetOrClearedAndFlashAttentionOnlyWhenAsked) {
  struct Case {
    const char* name;
    std::optional<std::string> kv_type;
    bool flash_attention;
    std::vector<std::string> env_steps;  // the steps after "wrote" and "created"
    json user_env;                      // afterwards; before, it held the values below
  };
  // Each case starts from these values, so a cleared KV type shows as its key gone and an
  // untouched flash setting as "0" still there.
  const json before = {{"OLLAMA_FLASH_ATTENTION", "0"}, {"OLLAMA_KV_CACHE_TYPE", "q4_0"}};
  const std::vector<Case> cases = {
      {"q8_0", "q8_0", true,
       {"persisted OLLAMA_FLASH_ATTENTION=1", "persisted OLLAMA_KV_CACHE_TYPE=q8_0"},
       {{"OLLAMA_FLASH_ATTENTION", "1"}, {"OLLAMA_KV_CACHE_TYPE", "q8_0"}}},
      {"f16 is the stock type", "f16", true,
       {"persisted OLLAMA_FLASH_ATTENTION=1", "cleared OLLAMA_KV_CACHE_TYPE (using stock f16)"},
       {{"OLLAMA_FLASH_ATTENTION", "1"}}},
      {"F16 is a type of its own", "F16", true,
       {"persisted OLLAMA_FLASH_ATTENTION=1", "persisted OLLAMA_KV_CACHE_TYPE=F16"},
       {{"OLLAMA_FLASH_ATTENTION", "1"}, {"OLLAMA_KV_CACHE_TYPE", "F16"}}},
      {"no type", std::nullopt, true,
       {"persisted OLLAMA_FLASH_ATTENTION=1", "cleared OLLAMA_KV_CACHE_TYPE (using stock f16)"},
       {{"OLLAMA_FLASH_ATTENTION", "1"}}},
      {"flash attention off leaves its variable alone", "q8_0", false,
       {"persisted OLLAMA_KV_CACHE_TYPE=q8_0"},
       {{"OLLAMA_FLASH_ATTENTION", "0"}, {"OLLAMA_KV_CACHE_TYPE", "q8_0"}}},
  };
  // The fixture and its records carry over between cases; only user-env.json is rewritten each
  // time, which is why the script check at the end uses Contains.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(state("user-env.json")) << before.dump();
    const Result<ApplyOutcome> outcome = apply({"llama3.1:8b", 4096, c.kv_type, c.flash_attention});
    ASSERT_TRUE(outcome) << outcome.error();
    // The first two steps are always the written Modelfile and the created model.
    ASSERT_EQ(outcome->steps.size(), 2 + c.env_steps.size());
    EXPECT_EQ(std::vector<std::string>(outcome->steps.begin() + 2, outcome->steps.end()), c.env_steps);
    EXPECT_EQ(read_json(state("user-env.json")), c.user_env);
  }
  // The value goes into the script between single quotes.
  EXPECT_THAT(scripts(), ::testing::Contains(
                             "[Environment]::SetEnvironmentVariable('OLLAMA_KV_CACHE_TYPE','q8_0','User')"));
}

TEST_F(ApplyProcedure, ARefusalLeavesNoTrace) {
  struct Case {
    const char* name;
    std::string model;
    std::optional<std::string> kv_type;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"empty KV type", "qwen3.5:9b", "", "invalid KV cache type '' (expected a token like q8_0)"},
      {"17-character KV type", "qwen3.5:9b", "abcdefghijklmnopq",
       "invalid KV cache type 'abcdefghijklmnopq' (expected a token like q8_0)"},
      {"KV type with a blank", "qwen3.5:9b", "q8 0", "invalid KV cache type 'q8 0' (expected a token like q8_0)"},
      {"KV type with a quote", "qwen3.5:9b", "q8'0", "invalid KV cache type 'q8'0' (expected a token like q8_0)"},
      {"the KV type is checked before the tag", "a/b:c", "q8-0",
       "invalid KV cache type 'q8-0' (expected a token like q8_0)"},
      {"line break in the tag", "qwen3.5:9b\nPARAMETER num_gpu 0", std::nullopt,
       "invalid model tag 'qwen3.5:9b\\nPARAMETER num_gpu 0' (control characters are not allowed)"},
      {"tab before the colon", "qwen\t3:8b", std::nullopt,
       "invalid model tag 'qwen\\t3:8b' (control characters are not allowed)"},
      {"namespaced tag", "library/qwen3:8b", std::nullopt,
       "invalid model tag 'library/qwen3:8b' (the name before ':' must not contain '/' or '\\')"},
      {"'..' segments with backslashes", "..\\..\\evil:8b", std::nullopt,
       "invalid model tag '..\\..\\evil:8b' (the name before ':' must not contain '/' or '\\')"},
      {"'..' segments with slashes", "../../evil:8b", std::nullopt,
       "invalid model tag '../../evil:8b' (the name before ':' must not contain '/' or '\\')"},
      {"empty base", ":8b", std::nullopt,
       "invalid model tag ':8b' (the name before ':' must not be empty or begin with '-')"},
      {"base that reads as an option", "-f:8b", std::nullopt,
       "invalid model tag '-f:8b' (the name before ':' must not be empty or begin with '-')"},
      // FROM C:\Windows\win.ini names a file to the server.
      {"a path after a drive letter", "C:\\Windows\\win.ini", std::nullopt,
       "invalid model tag 'C:\\Windows\\win.ini' (it must not contain '\\')"},
      {"a backslash at the end", "qwen3:8b\\", std::nullopt,
       "invalid model tag 'qwen3:8b\\' (it must not contain '\\')"},
      {"a byte that is no UTF-8", "qwen\xff:8b", std::nullopt,
       "invalid model tag 'qwen\uFFFD:8b' (it is not valid UTF-8)"},
      {"a sequence broken off at the end", "qwen3:8b\xe2\x80", std::nullopt,
       "invalid model tag 'qwen3:8b\uFFFD' (it is not valid UTF-8)"},
      {"an override after the colon", "qwen3:8b\u202e", std::nullopt,
       "invalid model tag 'qwen3:8b\\u{202e}' (bidirectional formatting characters are not allowed)"},
      {"an isolate in the base", "qw\u2066en3:8b", std::nullopt,
       "invalid model tag 'qw\\u{2066}en3:8b' (bidirectional formatting characters are not allowed)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Flash attention is on, so a tag or type that got through would reach every later step.
    const Result<ApplyOutcome> outcome = apply({c.model, 8192, c.kv_type, true});
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), c.error);
    EXPECT_TRUE(fs::is_empty(home));
    EXPECT_FALSE(fs::exists(state("create-calls.jsonl")));
    EXPECT_FALSE(fs::exists(state("powershell-calls.jsonl")));
  }
}

// Each case makes one step fail, checks the error, then checks which earlier effects remain: the
// Modelfile, the create record and the powershell record.
TEST_F(ApplyProcedure, AFailingStepEndsTheProcedureAndLeavesWhatWasDone) {
  struct Case {
    const char* name;
    std::function<void(ApplyProcedure&)> arrange;
    bool flash_attention;
    std::string error_prefix;
    std::string error_has;  // for texts that come from the system
    bool modelfile_left;
    bool create_ran;
    bool powershell_ran;
  };
  const std::vector<Case> cases = {
      {"the home folder does not exist", [](ApplyProcedure& t) { fs::remove(t.home); }, true,
       "write Modelfile: ", "No such file or directory", false, false, false},
      {"ollama is not on PATH", [](ApplyProcedure&) { ::setenv("PATH", "/nonexistent-kelvane-bin", 1); }, true,
       "spawn ollama create: ", "No such file or directory", true, false, false},
      {"ollama create fails with a message",
       [](ApplyProcedure& t) {
         // The leading blank line, the spaces and the trailing CR LF of stderr are absent from the
         // expected error, which holds only the message.
         t.sim.write("faults.json", R"({"create": {"exit": 1, "stderr": "\n  Error: pull model manifest: file does not exist\r\n"}})");
       },
       true, "ollama create failed: Error: pull model manifest: file does not exist", "", true, true, false},
      {"ollama create fails without one",
       [](ApplyProcedure& t) { t.sim.write("faults.json", R"({"create": {"exit": 2}})"); }, true,
       "ollama create failed: ", "", true, true, false},
      {"powershell is not on PATH",
       [](ApplyProcedure& t) {
         // This builds a PATH holding only a link to the simulated ollama, so create succeeds and
         // the powershell lookup fails.
         const fs::path bin = t.sim.state() / "only-ollama";
         fs::create_directories(bin);
         fs::create_symlink(fs::path(simtest::bin_dir()) / "ollama", bin / "ollama");
         ::setenv("PATH", bin.c_str(), 1);
       },
       true, "spawn powershell: ", "No such file or directory", true, true, false},
      {"SetEnvironmentVariable fails",
       [](ApplyProcedure& t) {
         // The first SetEnvironmentVariable call is the flash attention one, so its variable name
         // appears in the error.
         t.sim.write("powershell.json",
                     R"({"set_env": {"exit": 1, "stderr": "Requested registry access is not allowed.\r\n"}})");
       },
       true, "set env OLLAMA_FLASH_ATTENTION: Requested registry access is not allowed.", "", true, true, true},
      {"SetEnvironmentVariable fails for the KV type",
       [](ApplyProcedure& t) { t.sim.write("powershell.json", R"({"set_env": {"exit": 1}})"); }, false,
       "set env OLLAMA_KV_CACHE_TYPE: ", "", true, true, true},
  };
  // PATH is saved once and set back before each arrange and right after apply, so a case that
  // empties or narrows it cannot affect later cases or the assertions.
  const std::string saved_path = std::getenv("PATH");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Records and fault files from the previous case are removed so the exists checks see only
    // this case.
    for (const char* file : {"faults.json", "powershell.json", "create-calls.jsonl", "powershell-calls.jsonl"}) {
      fs::remove(state(file));
    }
    // The first case deletes home, so it is recreated for each case.
    fs::create_directories(home);
    fs::remove(home / "qwen3.5-tuned.Modelfile");
    ::setenv("PATH", saved_path.c_str(), 1);
    c.arrange(*this);

    const Result<ApplyOutcome> outcome = apply({"qwen3.5:9b", 8192, "q8_0", c.flash_attention});
    ::setenv("PATH", saved_path.c_str(), 1);

    ASSERT_FALSE(outcome);
    // An empty error_has means the whole error is known; otherwise the text comes from the system,
    // so only its start and a part of it are checked.
    if (c.error_has.empty()) {
      EXPECT_EQ(outcome.error(), c.error_prefix);
    } else {
      EXPECT_THAT(outcome.error(), StartsWith(c.error_prefix));
      EXPECT_THAT(outcome.error(), HasSubstr(c.error_has));
    }
    EXPECT_EQ(fs::exists(home / "qwen3.5-tuned.Modelfile"), c.modelfile_left);
    EXPECT_EQ(fs::exists(state("create-calls.jsonl")), c.create_ran);
    EXPECT_EQ(fs::exists(state("powershell-calls.jsonl")), c.powershell_ran);
    // Only a successful SetEnvironmentVariable would write it.
    EXPECT_FALSE(fs::exists(state("user-env.json")));
  }
}

// Non-ASCII letters, several colons and a slash after the first colon all pass; check_model_tag
// gives nullopt for a tag it accepts.
TEST_F(ApplyProcedure, TagsOfOtherCharactersAreTaken) {
  for (const char* tag : {"mod\u00e8le-\u00e9t\u00e9:7b", "a:b:c", "hf.co-x:Q4_K_M", "llama3:8b/extra"}) {
    SCOPED_TRACE(tag);
    EXPECT_EQ(check_model_tag(tag), std::nullopt);
  }
}

// The stand-in draws its progress as the real command does before it fails on
// a source it cannot find.
TEST_F(ApplyProcedure, AFailedCreateReportsItsMessageWithoutTheProgressDisplay) {
  // No fault file is set; the failure comes from the unknown source. The Modelfile is already
  // written when create fails, and no powershell call follows.
  const Result<ApplyOutcome> outcome = apply({"nope:1b", 2048, std::nullopt, true});
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), "ollama create failed: Error: pull model manifest: file does not exist");
  EXPECT_TRUE(fs::exists(home / "nope-tuned.Modelfile"));
  EXPECT_FALSE(fs::exists(state("powershell-calls.jsonl")));
}

// With USERPROFILE set, the Modelfile goes there and the HOME folder stays empty.
TEST_F(ApplyProcedure, UserprofileWinsOverHome) {
  const fs::path profile = sim.state() / "profile";
  fs::create_directories(profile);
  ScopedEnv userprofile("USERPROFILE", profile.string());

  const Result<ApplyOutcome> outcome = apply({"qwen3.5:9b", 8192, std::nullopt, true});

  ASSERT_TRUE(outcome) << outcome.error();
  // The first step names the full path that was written.
  EXPECT_EQ(outcome->steps.front(), "wrote " + (profile / "qwen3.5-tuned.Modelfile").string());
  EXPECT_TRUE(fs::exists(profile / "qwen3.5-tuned.Modelfile"));
  EXPECT_TRUE(fs::is_empty(home));
}

TEST_F(ApplyProcedure, WithoutAHomeTheModelfileGoesToTheCurrentFolder) {
  // With HOME gone as well as USERPROFILE, the path falls back to a relative one in the current
  // folder.
  ScopedEnv no_home("HOME", std::nullopt);
  const fs::path work = sim.state() / "work";
  fs::create_directories(work);
  const fs::path old_cwd = fs::current_path();
  fs::current_path(work);

  const Result<ApplyOutcome> outcome = apply({"qwen3.5:9b", 8192, std::nullopt, true});
  // The working folder is restored before any ASSERT, which would return early and leave it
  // changed for later tests.
  fs::current_path(old_cwd);

  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(outcome->steps.front(), "wrote ./qwen3.5-tuned.Modelfile");
  EXPECT_EQ(read_file(work / "qwen3.5-tuned.Modelfile"), "FROM qwen3.5:9b\nPARAMETER num_ctx 8192\n");
  // `ollama create` runs in the same folder, so the relative path holds.
  const auto creates = sim.lines("create-calls.jsonl");
  ASSERT_EQ(creates.size(), 1u);
  EXPECT_EQ(creates[0]["argv"], json({"create", "qwen3.5-tuned", "-f", "./qwen3.5-tuned.Modelfile"}));
  EXPECT_EQ(fs::path(creates[0]["cwd"].get<std::string>()), work);
}

// A file with extra parameters is overwritten rather than merged, and a second apply with a
// smaller num_ctx replaces it again.
TEST_F(ApplyProcedure, AnExistingModelfileIsReplacedWhole) {
  const fs::path path = home / "qwen3.5-tuned.Modelfile";
  std::ofstream(path) << "FROM qwen3.5:9b\nPARAMETER num_ctx 262144\nPARAMETER temperature 0.2\nSYSTEM hi\n";

  const Result<ApplyOutcome> first = apply({"qwen3.5:9b", 16384, std::nullopt, true});
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(read_file(path), "FROM qwen3.5:9b\nPARAMETER num_ctx 16384\n");

  const Result<ApplyOutcome> second = apply({"qwen3.5:9b", 2048, std::nullopt, true});
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(read_file(path), "FROM qwen3.5:9b\nPARAMETER num_ctx 2048\n");
}

}  // namespace
}  // namespace kelvane::apply
