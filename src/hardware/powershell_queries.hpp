#pragma once
// The probe's three PowerShell questions. They are the Windows way of asking;
// every build speaks them (on Linux a PowerShell stand-in answers).

#include <cstdint>
#include <optional>
#include <string>

#include "base/task.hpp"
#include "hardware/hardware.hpp"

namespace kelvane::hardware {

// The script's output, trimmed. Empty output, a nonzero exit or a failure to
// start all give nothing, with no reason attached.
Task<std::optional<std::string>> run_powershell_opt(std::string script);

Task<std::optional<std::string>> query_gpu_name();
Task<std::optional<std::uint64_t>> query_vram_bytes();
Task<std::optional<std::string>> query_backend();

// Reads "[+]digits" within the u64 range; anything else is none.
std::optional<std::uint64_t> parse_vram_answer(std::string_view text);

// The three questions in turn; unified memory is never reported.
Task<HardwareInfo> probe_with_powershell();

}  // namespace kelvane::hardware
