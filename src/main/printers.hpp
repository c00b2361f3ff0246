#pragma once
// What `profile` prints: its report and the table comparing KV-cache types,
// each built as one string so the command can write it in a single piece.
// Texts from outside the program (server replies, child output, the
// command's own arguments) appear with their control characters escaped.

#include <string>
#include <string_view>

#include "bench/bench.hpp"
#include "deep/deep.hpp"
#include "hardware/hardware.hpp"
#include "ollama/records.hpp"
#include "report/report.hpp"

namespace kelvane::cli {

std::string report_text(std::string_view model, const ollama::ShowResponse& show, const hardware::HardwareInfo& hw,
                  const bench::SweepResult& sweep, const report::Report& report);

std::string kv_ab_table_text(const deep::DeepResult& result);

// The detail split at runs of Unicode white space and joined by single blanks.
std::string reflow(std::string_view text);

}  // namespace kelvane::cli
