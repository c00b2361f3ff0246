#pragma once
// The simulated machine: its GPU, the backend lines of the server's log, and
// the installed models with the facts the placement model and the replies need.
// Read from a JSON description (tools/ollama_sim/default-machine.json is the
// bundled one); every field but a model's name has a default.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace sim {

struct ModelFacts {
  std::string name;  // full tag, ":latest" added when the description gives none
  std::uint64_t size = 0;  // bytes of the weights file, as /api/tags shows it
  std::string digest;      // 64 hex digits; derived from the name when absent
  std::string modified_at; // as /api/tags and /api/show print it
  std::string family;
  nlohmann::json families;  // a list of texts, or null as some real models show
  std::string parameter_size;
  std::string quantization_level;
  std::vector<std::string> capabilities;
  std::string arch;  // prefix of the architecture keys in model_info
  // Written verbatim as "<arch>.context_length"; absent means the model states none.
  std::optional<nlohmann::json> context_length;
  nlohmann::json model_info_extra;  // merged over the generated model_info keys
  nlohmann::json parameters;        // Modelfile parameters of the model itself (object)
  std::string template_text;
  std::string license;
  unsigned block_count = 32;
  unsigned kv_heads = 8;
  unsigned head_dim = 128;
  unsigned head_count = 32;
  unsigned embedding_length = 4096;
  unsigned feed_forward_length = 14336;
  unsigned vocab_size = 128256;
  std::uint64_t output_bytes = 0;    // share of `size` in the output layer; 7 % when absent
  std::uint64_t overhead_bytes = 0;  // compute graph and runtime minimum on the GPU
  double gen_tps_gpu = 45, gen_tps_cpu = 7;
  double prefill_tps_gpu = 1800, prefill_tps_cpu = 60;
  unsigned answer_tokens = 0;  // tokens of a reply before the model stops by itself; 0: until num_predict
  unsigned think_tokens = 240;  // reasoning tokens when thinking is on
  unsigned template_tokens = 12;  // tokens the chat template adds around a prompt

  bool has_capability(const std::string& c) const;
  // The context length the server caps num_ctx to: only a positive integer counts.
  std::optional<std::uint64_t> trained_context() const;
};

struct Machine {
  std::string version = "0.12.11";
  std::string gpu_name;            // empty: no video controller answers
  std::uint64_t vram_bytes = 0;    // GPU memory
  std::uint64_t registry_memory_bytes = 0;  // HardwareInformation.qwMemorySize; vram_bytes when absent
  std::uint64_t reserved_vram_bytes = 0;    // held by the desktop and driver, never free for models
  std::string library = "Vulkan";  // compute library of the placement log lines
  std::vector<std::string> log_lines;  // the backend lines the server logs at start
  std::uint64_t ram_bytes = 64ull << 30;
  unsigned default_num_ctx = 4096;
  double load_bytes_per_s = 2.2e9;  // how fast weights come off the disk on a cold load
  double jitter = 0.02;             // spread of reported durations, reproducible
  std::uint64_t seed = 1;
  std::vector<ModelFacts> models;

  const ModelFacts* find(const std::string& normalized_name) const;
};

// "name" -> "name:latest"; a name that has a tag is returned unchanged.
std::string normalize_model_name(const std::string& name);

// Parses a description; throws std::runtime_error with the reason.
Machine parse_machine(const nlohmann::json& doc);

// The description in force: KELVANE_SIM_MACHINE, else machine.json in the state
// folder, else default-machine.json next to the executable, else the bundled
// source copy. Throws std::runtime_error when none can be read.
Machine load_machine();
std::filesystem::path machine_path();

// 64 hex digits derived from `seed` text; stands in for a sha256 digest.
std::string fake_digest(const std::string& seed);

}  // namespace sim
