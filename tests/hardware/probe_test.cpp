// The probe through the `powershell` stand-in: the three questions it asks,
// the answers of the bundled machine, the server log of a running stand-in,
// and each way a question can go unanswered.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "hardware/hardware.hpp"
#include "support/run_sync.hpp"
#include "tools/harness.hpp"

namespace kelvane::hardware {
namespace {

using nlohmann::json;

// The GPU name and memory size that the default setup answers with, before any override in
// powershell.json.
const char* const k_bundled_gpu = "AMD Radeon RX 7800 XT";
constexpr std::uint64_t k_bundled_vram = 17163091968ULL;

// Runs the probe coroutine to completion on a fresh Runner and returns its result.
HardwareInfo probe() {
  testing::Runner run;
  return run(probe_hardware());
}

// The machine description the default setup is built from, so a test can change one part and write
// it back as machine.json; json::parse throws if the file cannot be read.
json bundled_machine() {
  std::ifstream in(simtest::bin_dir() + "/default-machine.json");
  return json::parse(in);
}

// Reads in binary mode so that Windows line ends in the log arrive unchanged.
std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(Probe, AsksTheThreeQuestionsInOrderAndReadsTheAnswers) {
  simtest::SimEnv env;
  // No server was started, yet the backend still comes out as Vulkan, from the default answer to
  // the server_log question.
  const HardwareInfo info = probe();
  EXPECT_EQ(info.gpu_name, k_bundled_gpu);
  EXPECT_EQ(info.vram_bytes, k_bundled_vram);
  EXPECT_EQ(info.backend, "Vulkan");
  EXPECT_FALSE(info.unified_memory);

  const std::vector<json> calls = env.lines("powershell-calls.jsonl");
  // Exactly one PowerShell call per question, in this order.
  ASSERT_EQ(calls.size(), 3u);
  const char* const kinds[] = {"gpu_name", "gpu_memory", "server_log"};
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(kinds[i]);
    EXPECT_EQ(calls[i]["kind"], kinds[i]);  // the stand-in recognised the exact script
    // Each call passes its script through -Command with the user profile skipped; argv[2] is the
    // script itself.
    ASSERT_EQ(calls[i]["argv"].size(), 3u);
    EXPECT_EQ(calls[i]["argv"][0], "-NoProfile");
    EXPECT_EQ(calls[i]["argv"][1], "-Command");
  }
}

// A running server logs its whole configuration at start, and that line names
// HIP_VISIBLE_DEVICES and CUDA_VISIBLE_DEVICES whatever the machine has.
TEST(Probe, BackendOfARunningServerIgnoresItsConfigLine) {
  struct Row {
    const char* name;
    std::vector<std::string> log_lines;
    std::optional<std::string> want;
  };
  const Row rows[] = {
      {"CUDA machine",
       {"msg=\"inference compute\" id=GPU-5c1d library=CUDA compute=8.9 name=CUDA0 description=\"NVIDIA GeForce "
        "RTX 4080\" total=\"16.0 GiB\""},
       "CUDA"},
      {"CPU only", {"msg=\"inference compute\" id=cpu library=cpu total=\"64.0 GiB\""}, "CPU"},
      {"no backend lines", {}, std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    simtest::SimEnv env;
    json machine = bundled_machine();
    // Only the backend lines change. start_server then writes a log whose config line still names
    // HIP_VISIBLE_DEVICES, which the two asserts confirm before probing.
    machine["gpu"]["log_lines"] = row.log_lines;
    env.write("machine.json", machine.dump());
    ASSERT_TRUE(env.start_server());
    const std::string log = read_file(env.state() / "server.log");
    ASSERT_NE(log.find("msg=\"server config\""), std::string::npos);
    ASSERT_NE(log.find("HIP_VISIBLE_DEVICES"), std::string::npos);

    // If the config line were kept, the HIP_VISIBLE_DEVICES in it alone would match "hip", and the
    // "no backend lines" row would not give nullopt.
    EXPECT_EQ(probe().backend, row.want);
  }
}

TEST(Probe, AQuestionWithoutAUsableAnswerLeavesOnlyItsFieldEmpty) {
  struct Row {
    const char* name;
    json answers;  // powershell.json
    std::optional<std::string> gpu_name = k_bundled_gpu;
    std::optional<std::uint64_t> vram_bytes = k_bundled_vram;
    // The defaults hold the bundled answers, so each row overrides one question and lists only the
    // fields up to the one it changes.
    std::optional<std::string> backend = "Vulkan";
  };
  // A nonzero exit empties the field even when there is output, and standard error is ignored on
  // success. The name is trimmed, and an invalid byte comes back as the replacement character. The
  // memory answer follows the rules of parse_vram_answer.
  const Row rows[] = {
      {"name: failing exit code", {{"gpu_name", {{"exit", 1}, {"stdout", "Some GPU"}, {"stderr", "boom"}}}},
       std::nullopt},
      {"name: blank output", {{"gpu_name", {{"stdout", "\r\n  \r\n"}}}}, std::nullopt},
      {"name: trimmed", {{"gpu_name", {{"stdout", "\r\n  NVIDIA GeForce RTX 4090 \r\n\r\n"}}}},
       "NVIDIA GeForce RTX 4090"},
      {"name: invalid UTF-8 replaced", {{"gpu_name", {{"stdout_hex", "525458ff340d0a"}}}}, "RTX\xEF\xBF\xBD" "4"},
      {"name: error stream ignored on success", {{"gpu_name", {{"stdout", "GPU\r\n"}, {"stderr", "warning"}}}},
       "GPU"},
      {"memory: not a number", {{"gpu_memory", {{"stdout", "16 GB\r\n"}}}}, k_bundled_gpu, std::nullopt},
      {"memory: two lines", {{"gpu_memory", {{"stdout", "8589934592\r\n8589934592\r\n"}}}}, k_bundled_gpu,
       std::nullopt},
      {"memory: negative", {{"gpu_memory", {{"stdout", "-1\r\n"}}}}, k_bundled_gpu, std::nullopt},
      {"memory: plus sign and blanks", {{"gpu_memory", {{"stdout", "  +8589934592 \r\n"}}}}, k_bundled_gpu,
       8589934592ULL},
      {"memory: empty", {{"gpu_memory", {{"stdout", ""}}}}, k_bundled_gpu, std::nullopt},
      {"memory: failing exit code", {{"gpu_memory", {{"exit", 2}, {"stdout", "8589934592"}}}}, k_bundled_gpu,
       std::nullopt},
      {"log: empty", {{"server_log", {{"stdout", ""}}}}, k_bundled_gpu, k_bundled_vram, std::nullopt},
      {"log: failing exit code", {{"server_log", {{"exit", 1}, {"stdout", "ggml_vulkan: Found 1 Vulkan devices"}}}},
       k_bundled_gpu, k_bundled_vram, std::nullopt},
      {"log: names no backend", {{"server_log", {{"stdout", "Listening on 127.0.0.1:11434\r\n"}}}}, k_bundled_gpu,
       k_bundled_vram, std::nullopt},
      {"log: gfx target", {{"server_log", {{"stdout", "found gfx1100\r\n"}}}}, k_bundled_gpu, k_bundled_vram,
       "ROCm/HIP"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    simtest::SimEnv env;
    env.write("powershell.json", row.answers.dump());
    const HardwareInfo info = probe();
    EXPECT_EQ(info.gpu_name, row.gpu_name);
    EXPECT_EQ(info.vram_bytes, row.vram_bytes);
    EXPECT_EQ(info.backend, row.backend);
    // unified_memory stays false whatever the answers.
    EXPECT_FALSE(info.unified_memory);
  }
}

TEST(Probe, WithoutPowerShellEveryFieldIsEmpty) {
  simtest::SimEnv env;
  // A PATH that holds nothing at all; SimEnv puts the old one back.
  simtest::TempDir empty;
  ::setenv("PATH", empty.path().c_str(), 1);
  // With no powershell on PATH, each question goes unanswered instead of failing the probe.
  const HardwareInfo info = probe();
  EXPECT_EQ(info.gpu_name, std::nullopt);
  EXPECT_EQ(info.vram_bytes, std::nullopt);
  EXPECT_EQ(info.backend, std::nullopt);
  EXPECT_FALSE(info.unified_memory);
  // An empty call log shows that no question reached the process at all.
  EXPECT_TRUE(env.lines("powershell-calls.jsonl").empty());
}

}  // namespace
}  // namespace kelvane::hardware
