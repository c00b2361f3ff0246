#pragma once
// What the program knows about the machine's GPU and the compute backend the
// model server chose. Every field may be empty: a question that got no usable
// answer leaves it so.

#include <cstdint>
#include <optional>
#include <string>

#include "base/task.hpp"

namespace kelvane::hardware {

struct HardwareInfo {
  std::optional<std::string> gpu_name;
  std::optional<std::uint64_t> vram_bytes;
  std::optional<std::string> backend;  // "Vulkan", "ROCm/HIP", "CUDA", "Metal" or "CPU"
  bool unified_memory = false;         // no test for it on this platform
};

// Runs the GPU, memory and backend queries in turn; a query that fails only
// leaves its field empty, so the probe itself never fails.
Task<HardwareInfo> probe_hardware();

// Maps a server log to the backend it names, by a fixed test order.
std::optional<std::string> normalize_backend(std::string_view log);

}  // namespace kelvane::hardware
