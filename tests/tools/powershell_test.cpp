// The PowerShell stand-in: exact script recognition, the hardware answers, the
// user environment, the stop/start cycle of the model server, and the state
// folder both stand-ins share when KELVANE_SIM_STATE is unset.
#include <gtest/gtest.h>
#include <httplib.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>

#include "harness.hpp"
#include "scripts.hpp"

namespace simtest {
namespace {

using nlohmann::json;

// Runs the powershell program from bin_dir() with the switches that every fixed script is sent
// with.
RunResult ps(const std::string& script, const std::map<std::string, std::optional<std::string>>& env = {}) {
  return run("powershell", {"-NoProfile", "-Command", script}, env);
}

TEST(PowerShellScripts, FixedTextsHaveTheirExactShape) {
  // Lengths and backslash counts pin the texts exactly, so any edit to a script shows up here.
  auto count = [](const std::string& s, char c) { return std::count(s.begin(), s.end(), c); };
  EXPECT_EQ(sim::scripts::gpu_memory.size(), 376u);
  EXPECT_EQ(count(sim::scripts::gpu_memory, '\\'), 5);
  EXPECT_EQ(sim::scripts::server_log.size(), 136u);
  EXPECT_EQ(count(sim::scripts::server_log, '\\'), 1);
  EXPECT_EQ(sim::scripts::start(std::nullopt),
            "$env:OLLAMA_FLASH_ATTENTION='1'; Remove-Item Env:\\OLLAMA_KV_CACHE_TYPE -ErrorAction SilentlyContinue; "
            "Start-Process -WindowStyle Hidden -FilePath 'ollama' -ArgumentList 'serve'; 'started'");
  // A removal passes $null with the User target.
  EXPECT_EQ(sim::scripts::set_env("OLLAMA_KV_CACHE_TYPE", std::nullopt),
            "[Environment]::SetEnvironmentVariable('OLLAMA_KV_CACHE_TYPE',$null,'User')");
}

TEST(PowerShellScripts, RefusesAnythingButTheExactScripts) {
  struct Row {
    const char* name;
    std::vector<std::string> args;
  };
  auto with = [](std::string script) { return std::vector<std::string>{"-NoProfile", "-Command", std::move(script)}; };
  std::string stop = sim::scripts::stop;
  std::string start = sim::scripts::start(std::string("q8_0"));
  // Each row changes one detail of an accepted call; each one must end with status 1, a message on
  // stderr and nothing on stdout. An empty kv type and one of 17 characters are both refused.
  const Row rows[] = {
      {"stop pause changed", with(std::string(stop).replace(stop.find("800"), 3, "801"))},
      {"stop with a trailing blank", with(stop + " ")},
      {"start without its closing quote word", with(start.substr(0, start.size() - 1))},
      {"kv type with a hyphen", with(sim::scripts::start(std::string("q8-0")))},
      {"kv type of 17 characters", with(sim::scripts::start(std::string(17, 'a')))},
      {"empty kv type", with(sim::scripts::start(std::string()))},
      {"start with two blanks", with("$env:OLLAMA_FLASH_ATTENTION='1';  Remove-Item Env:\\OLLAMA_KV_CACHE_TYPE "
                                     "-ErrorAction SilentlyContinue; Start-Process -WindowStyle Hidden -FilePath "
                                     "'ollama' -ArgumentList 'serve'; 'started'")},
      {"gpu name in lower case", with("(get-ciminstance Win32_VideoController | Sort-Object AdapterRAM -Descending | "
                                      "Select-Object -First 1).Name")},
      {"another variable", with(sim::scripts::set_env("OLLAMA_HOST", std::string("x")))},
      {"user target dropped", with("[Environment]::SetEnvironmentVariable('OLLAMA_KV_CACHE_TYPE','q8_0')")},
      {"no -NoProfile", {"-Command", stop}},
      {"lower-case switch", {"-noprofile", "-Command", stop}},
      {"one argument too many", {"-NoProfile", "-Command", stop, "x"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A fresh SimEnv per row gives each call its own state folder and restores the environment
    // afterwards.
    SimEnv env;
    RunResult r = run("powershell", row.args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err, "");
    EXPECT_EQ(r.out, "");
  }
}

TEST(PowerShellQuestions, AnswerFromTheMachineDescription) {
  SimEnv env;
  // With no canned answers, the replies come from the bundled machine description, each line ended
  // by CR LF.
  RunResult name = ps(sim::scripts::gpu_name);
  EXPECT_EQ(name.exit_code, 0);
  EXPECT_EQ(name.out, "AMD Radeon RX 7800 XT\r\n");
  RunResult memory = ps(sim::scripts::gpu_memory);
  EXPECT_EQ(memory.out, "17163091968\r\n");
  RunResult log = ps(sim::scripts::server_log);
  EXPECT_EQ(log.exit_code, 0);
  // Before any server has run, the log answer still names the Vulkan library.
  EXPECT_NE(log.out.find("library=Vulkan"), std::string::npos);

  // After a server ran, the log is that run's own.
  env.write("server.log", "first\nlast line\n");
  // The written log is returned with each LF turned into CR LF.
  EXPECT_EQ(ps(sim::scripts::server_log).out, "first\r\nlast line\r\n");
}

TEST(PowerShellQuestions, CannedAnswersCoverTheEdgeCases) {
  SimEnv env;
  // powershell.json holds a canned reply per script: raw bytes given in hex, an exit status with
  // stderr, or an empty stdout.
  env.write("powershell.json", R"({"gpu_name": {"stdout_hex": "0d0a4e5649444941ff0d0a"},
                                   "gpu_memory": {"exit": 1, "stderr": "Get-ChildItem : Access denied"},
                                   "server_log": {"stdout": ""}})");
  EXPECT_EQ(ps(sim::scripts::gpu_name).out, "\r\nNVIDIA\xff\r\n");
  RunResult memory = ps(sim::scripts::gpu_memory);
  EXPECT_EQ(memory.exit_code, 1);
  // The canned stderr is passed through unchanged, with no line end added.
  EXPECT_EQ(memory.err, "Get-ChildItem : Access denied");
  RunResult log = ps(sim::scripts::server_log);
  EXPECT_EQ(log.exit_code, 0);
  EXPECT_EQ(log.out, "");
}

TEST(PowerShellUserEnvironment, RecordsSetsAndRemovals) {
  SimEnv env;
  // Reads user-env.json afresh on each call, so each check sees the file as the last call left it.
  auto recorded = [&] {
    std::ifstream in(env.state() / "user-env.json");
    return json::parse(in);
  };
  ASSERT_EQ(ps(sim::scripts::set_env("OLLAMA_FLASH_ATTENTION", std::string("1"))).exit_code, 0);
  ASSERT_EQ(ps(sim::scripts::set_env("OLLAMA_KV_CACHE_TYPE", std::string("q8_0"))).exit_code, 0);
  EXPECT_EQ(recorded(), json({{"OLLAMA_FLASH_ATTENTION", "1"}, {"OLLAMA_KV_CACHE_TYPE", "q8_0"}}));
  // Setting a variable to nullopt removes its key rather than storing null.
  ASSERT_EQ(ps(sim::scripts::set_env("OLLAMA_KV_CACHE_TYPE", std::nullopt)).exit_code, 0);
  EXPECT_EQ(recorded(), json({{"OLLAMA_FLASH_ATTENTION", "1"}}));

  // A canned failure for set_env makes the call fail without touching the recorded environment.
  env.write("powershell.json", R"({"set_env": {"exit": 1, "stderr": "Exception calling \"SetEnvironmentVariable\""}})");
  RunResult failed = ps(sim::scripts::set_env("OLLAMA_KV_CACHE_TYPE", std::string("q4_0")));
  EXPECT_EQ(failed.exit_code, 1);
  EXPECT_NE(failed.err, "");
  EXPECT_EQ(recorded(), json({{"OLLAMA_FLASH_ATTENTION", "1"}})) << "a failed call stores nothing";
}

bool process_alive(long pid) {
  // The state letter follows the last ')' and a space; rfind is used because the command name
  // inside the parentheses may itself contain ')'. A zombie counts as ended, and so does a missing
  // file.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return false;
  auto close = text.rfind(')');
  return close != std::string::npos && text.size() > close + 2 && text[close + 2] != 'Z';
}

long listening_pid(const SimEnv& env) {
  // The pid the listening server wrote; 0 when the file is missing or holds no number.
  std::ifstream in(env.state() / "ollama.pid");
  long pid = 0;
  in >> pid;
  return pid;
}

// Whether a chat at 65536 leaves the bundled model wholly on the GPU: it does
// with q8_0 KV and does not with the stock f16.
bool chat_fits_64k(int port) {
  httplib::Client c = patient_client(port);
  // A short non-streaming chat at num_ctx 65536 loads the model at that context; /api/ps then
  // shows where the model was placed.
  auto body = json{{"messages", json::array({{{"content", "ok"}, {"role", "user"}}})},
                   {"model", "qwen3.5:9b"},
                   {"options", {{"num_ctx", 65536}, {"num_predict", 8}}},
                   {"stream", false},
                   {"think", false}};
  EXPECT_TRUE(c.Post("/api/chat", body.dump(), "application/json"));
  auto ps = c.Get("/api/ps");
  if (!ps) return false;
  json models = json::parse(ps->body)["models"];
  // The chat fits only when exactly one model is loaded and all its bytes are in VRAM.
  return models.size() == 1 && models[0]["size"] == models[0]["size_vram"];
}

std::vector<std::string> pid_files(const std::filesystem::path& state) {
  std::vector<std::string> out;
  // The error_code form makes a missing folder give an empty list instead of throwing.
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(state, ec)) {
    std::string name = entry.path().filename().string();
    if (name.rfind("serve-", 0) == 0 && entry.path().extension() == ".pid") out.push_back(name);
  }
  return out;
}

TEST(PowerShellRestart, StopAndStartScriptsCycleTheServer) {
  SimEnv env;
  auto chat_fits_64k = [&] { return simtest::chat_fits_64k(env.port()); };

  // Start with q8_0. The script returns while the server lives on, and its
  // pipes reach EOF: the server holds none of them (else the run would end
  // only at the harness's give-up, without an exit status).
  RunResult started = ps(sim::scripts::start(std::string("q8_0")));
  EXPECT_EQ(started.exit_code, 0) << started.err;
  EXPECT_EQ(started.out, "started\r\n");
  ASSERT_TRUE(env.wait_ready());
  long first = listening_pid(env);
  EXPECT_TRUE(process_alive(first)) << "the server outlives the script that started it";
  // The last line of serve-env.jsonl is the environment the newest server started with.
  json start_env = env.lines("serve-env.jsonl").back();
  EXPECT_EQ(start_env["OLLAMA_FLASH_ATTENTION"], "1");
  EXPECT_EQ(start_env["OLLAMA_KV_CACHE_TYPE"], "q8_0");
  EXPECT_TRUE(chat_fits_64k()) << "q8_0 KV fits 64k where f16 spills";

  RunResult stopped = ps(sim::scripts::stop);
  EXPECT_EQ(stopped.exit_code, 0);
  EXPECT_EQ(stopped.out, "ok\r\n");
  EXPECT_FALSE(process_alive(first));
  httplib::Client probe("127.0.0.1", env.port());
  // With no listener, the Get fails to connect and its result tests false.
  EXPECT_FALSE(probe.Get("/api/version")) << "nothing listens after the stop";

  // The Remove-Item form removes a type inherited from the caller.
  RunResult restarted = ps(sim::scripts::start(std::nullopt), {{"OLLAMA_KV_CACHE_TYPE", "q4_0"}});
  EXPECT_EQ(restarted.exit_code, 0) << restarted.err;
  ASSERT_TRUE(env.wait_ready());
  // The restart must be a new process, not the first server answering again.
  EXPECT_NE(listening_pid(env), first);
  start_env = env.lines("serve-env.jsonl").back();
  EXPECT_EQ(start_env["OLLAMA_FLASH_ATTENTION"], "1");
  // The inherited q4_0 was removed, so the server records no KV type and runs stock f16.
  EXPECT_TRUE(start_env["OLLAMA_KV_CACHE_TYPE"].is_null());
  EXPECT_FALSE(chat_fits_64k()) << "stock f16 spills at 64k";

  // Stopping again checks a second cycle and leaves no server for the destructor.
  EXPECT_EQ(ps(sim::scripts::stop).exit_code, 0);
}

TEST(PowerShellRestart, StartWithoutOllamaOnPathStillSaysStarted) {
  SimEnv env;
  // A PATH without the stand-ins: PowerShell reports the failed Start-Process
  // on its error stream and still ends with status 0.
  RunResult r = run(bin_dir() + "/powershell", {"-NoProfile", "-Command", sim::scripts::start(std::nullopt)},
                    {{"PATH", "/nonexistent"}});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "started\r\n");
  EXPECT_NE(r.err.find("Start-Process"), std::string::npos);
}

// The default state folder within the temporary folder `tmp`.
std::filesystem::path default_folder(const std::filesystem::path& tmp) {
  // The name includes the effective uid, so each user has a folder of their own.
  return tmp / ("kelvane-sim-" + std::to_string(::geteuid()));
}

// A child's environment without KELVANE_SIM_STATE, as a newcomer runs the
// stand-ins. The temporary folder is the test's own, so the default state
// folder in it is too.
std::map<std::string, std::optional<std::string>> without_state(const TempDir& tmp) {
  // Unsetting the state variable and pointing TMPDIR at the test's own folder makes the programs
  // fall back to the default folder inside it.
  return {{"KELVANE_SIM_STATE", std::nullopt}, {"TMPDIR", tmp.path().string()}};
}

class DefaultStateFolder : public ::testing::Test {
 protected:
  // Servers started here write their pid files in the default folder, which SimEnv's destructor
  // does not scan. This body runs before tmp and sim are destroyed, so those servers die before
  // their folder is removed.
  ~DefaultStateFolder() override { kill_listed_servers(default_folder(tmp.path())); }

  long listening() const {
    std::ifstream in(default_folder(tmp.path()) / "ollama.pid");
    long pid = 0;
    in >> pid;
    return pid;
  }

  SimEnv sim;  // the stand-ins on PATH and the port; its own folder stays unused
  TempDir tmp;
};

TEST_F(DefaultStateFolder, StopEndsAServerStartedByHandAndAnAbLeavesOneServer) {
  // Started with the same environment as the scripts below, so this server also uses the default
  // folder.
  ASSERT_TRUE(sim.start_server(without_state(tmp)));
  const std::filesystem::path folder = default_folder(tmp.path());
  // The folder made on first use is open to its owner only.
  EXPECT_EQ(std::filesystem::status(folder).permissions(), std::filesystem::perms::owner_all);
  std::vector<long> servers = {listening()};
  ASSERT_GT(servers.back(), 0);

  // The restarts of an A/B over f16 and q8_0, then the restore to stock.
  const std::optional<std::string> types[] = {std::nullopt, std::string("q8_0"), std::nullopt};
  // Each pass stops the listening server, starts one with the given type and waits for it; only
  // the q8_0 server keeps a 64k chat on the GPU.
  for (const auto& type : types) {
    SCOPED_TRACE(type.value_or("stock"));
    EXPECT_EQ(ps(sim::scripts::stop, without_state(tmp)).exit_code, 0);
    EXPECT_FALSE(process_alive(servers.back())) << "the stop ended the server that listened";
    EXPECT_EQ(ps(sim::scripts::start(type), without_state(tmp)).exit_code, 0);
    ASSERT_TRUE(sim.wait_ready());
    servers.push_back(listening());
    EXPECT_NE(servers.back(), servers[servers.size() - 2]);
    EXPECT_EQ(chat_fits_64k(sim.port()), type.has_value()) << "the server that answers is the one just started";
  }

  // Every earlier server has ended, only the last one lives, and only its pid file remains.
  for (std::size_t i = 0; i + 1 < servers.size(); ++i) EXPECT_FALSE(process_alive(servers[i]));
  EXPECT_TRUE(process_alive(servers.back()));
  EXPECT_EQ(pid_files(folder), std::vector<std::string>{"serve-" + std::to_string(servers.back()) + ".pid"});
  EXPECT_TRUE(pid_files(sim.state()).empty()) << "the test's own state folder saw none of it";
}

TEST(DefaultStateFolderSafety, OnlyThisUsersOwnFolderIsUsed) {
  namespace fs = std::filesystem;
  struct Row {
    const char* name;
    std::function<void(const fs::path& folder, const fs::path& elsewhere)> prepare;
    bool used;
  };
  // Each row prepares the default folder and then runs set_env; the folder is used only when it is
  // a real directory owned by this user, and it is made private if it was open to all.
  const Row rows[] = {
      {"made on first use", [](const fs::path&, const fs::path&) {}, true},
      {"own folder open to all is made private",
       [](const fs::path& folder, const fs::path&) {
         fs::create_directory(folder);
         fs::permissions(folder, fs::perms::all);
       },
       true},
      {"a link is not followed",
       [](const fs::path& folder, const fs::path& elsewhere) { fs::create_directory_symlink(elsewhere, folder); },
       false},
      {"a file is no folder", [](const fs::path& folder, const fs::path&) { std::ofstream(folder) << "x"; }, false},
      {"another user's folder",
       [](const fs::path& folder, const fs::path&) {
         fs::create_directory(folder);
         ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
       },
       false},
  };
  SimEnv sim;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A chown to another owner works only as root, so that row is skipped for other users.
    if (std::string(row.name) == "another user's folder" && ::geteuid() != 0) continue;  // needs root to chown
    // Fresh folders for each row, so nothing one row leaves behind affects the next.
    TempDir tmp, elsewhere;
    const fs::path folder = default_folder(tmp.path());
    row.prepare(folder, elsewhere.path());
    RunResult r = ps(sim::scripts::set_env("OLLAMA_KV_CACHE_TYPE", std::string("q8_0")), without_state(tmp));
    if (row.used) {
      EXPECT_EQ(r.exit_code, 0) << r.err;
      EXPECT_EQ(fs::status(folder).permissions(), fs::perms::owner_all);
      EXPECT_TRUE(fs::exists(folder / "user-env.json"));
    } else {
      EXPECT_EQ(r.exit_code, 1);
      EXPECT_NE(r.err.find("kelvane stand-in: no state folder: "), std::string::npos) << r.err;
      EXPECT_NE(r.err.find("(set KELVANE_SIM_STATE)"), std::string::npos) << r.err;
      // For the link row, the link's target folder must stay empty.
      EXPECT_TRUE(fs::is_empty(elsewhere.path())) << "nothing was written through the link";
      std::error_code ec;
      // The error_code form keeps exists from throwing when the path is a file, a link or
      // unreadable.
      EXPECT_FALSE(fs::exists(folder / "user-env.json", ec));
      EXPECT_FALSE(fs::exists(folder / "powershell-calls.jsonl", ec));
    }
  }
}

}  // namespace
}  // namespace simtest
