#pragma once
// Turns one sweep into advice: the recommended context size, the findings in
// their fixed order, and the recommended configuration. Pure computation.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "bench/bench.hpp"
#include "hardware/hardware.hpp"
#include "ollama/records.hpp"

namespace kelvane::report {

enum class Severity { Good = 0, Info = 1, Warn = 2, Critical = 3 };

std::string_view severity_name(Severity s);  // "Good", "Info", "Warn", "Critical"

struct Finding {
  Severity severity = Severity::Info;
  std::string title;
  std::string detail;
};

struct RecommendedConfig {
  std::uint32_t optimal_ctx = 0;
  bool flash_attention = true;
  bool needs_serving_layer = false;
  std::string model;
};

struct Report {
  std::vector<Finding> findings;
  RecommendedConfig recommendation;
};

// True when the model's capabilities hold exactly `name` (case and all).
bool has_capability(const ollama::ShowResponse& show, std::string_view name);

Report build_report(std::string_view model, const ollama::ShowResponse& show, const hardware::HardwareInfo& hw,
                    const bench::SweepResult& sweep);

// The context sizes whose samples ran entirely on the GPU, kept in the order
// the sweep measured them.
std::vector<std::uint32_t> fully_on_gpu_contexts(const std::vector<bench::SweepSample>& samples);

// "FROM {}\nPARAMETER num_ctx {}\n"
std::string modelfile_text(std::string_view model, std::uint32_t num_ctx);

// The name for the baked model: the tag up to its first ":", plus "-tuned".
std::string tuned_model_name(std::string_view model);

}  // namespace kelvane::report
