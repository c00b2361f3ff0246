#pragma once
// The two text blocks of `profile`: the tuning report and the KV-cache A/B
// table. Each line goes to standard output as soon as it is formatted.

#include <string>
#include <string_view>

#include "bench/bench.hpp"
#include "deep/deep.hpp"
#include "hardware/hardware.hpp"
#include "ollama/records.hpp"
#include "report/report.hpp"

namespace kelvane::cli {

void print_report(std::string_view model, const ollama::ShowResponse& show, const hardware::HardwareInfo& hw,
                  const bench::SweepResult& sweep, const report::Report& report);

void print_kv_ab_table(const deep::DeepResult& result);

// The detail split at runs of Unicode white space and joined by single blanks.
std::string reflow(std::string_view text);

}  // namespace kelvane::cli
