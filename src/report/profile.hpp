#pragma once
// One profile run, kept in one record: we ask the server about the model,
// probe the hardware, settle the ladder, sweep it, then write the report.
// The console's `profile` and the dashboard's profile job both run it; each
// decides how a failure reads and what it shows between the steps.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/task.hpp"
#include "bench/bench.hpp"
#include "hardware/hardware.hpp"
#include "ollama/client.hpp"
#include "ollama/records.hpp"
#include "report/report.hpp"

namespace kelvane::report {

// The step at which a run stopped. Ladder: the ladder built from the model's
// own context came out empty (the text is bench::empty_ladder_text with the
// tag as given); a ladder the caller names is always swept.
enum class ProfileStep { Show, Ladder, Bench };

// The option that the empty-ladder text points to: the profile's own list of
// sizes to sweep (the dashboard's "ctx" answers with the same text).
inline constexpr std::string_view k_ctx_option = "--ctx";

struct ProfileFailure {
  ProfileStep step = ProfileStep::Show;
  std::string text;  // the failing call's error text, unchanged
};

struct ProfileRun {
  // Set when a step failed; the fields of the later steps are then left empty.
  std::optional<ProfileFailure> failure;
  std::string model;  // the tag as the caller gave it
  ollama::ShowResponse show;
  hardware::HardwareInfo hardware;
  std::uint32_t ladder_native = 0;  // bench::ladder_native of `show`
  std::vector<std::uint32_t> ladder;
  bench::SweepResult sweep;
  Report report;
};

// Called once the ladder is settled, just before the sweep starts, with the
// ladder and the native size it was built from.
using BeforeSweep = std::function<void(const std::vector<std::uint32_t>& ladder, std::uint32_t ladder_native)>;

// Runs the steps for `model`: `ctx`, when given, is the ladder exactly as it
// stands (any order, repeats, an empty list); otherwise the ladder is built
// from the model's native size. A failed show ends the run before any
// hardware question; an empty ladder of the model's own ends it before the
// sweep; a failed sweep ends it before the report. `before_sweep`
// may be empty.
Task<ProfileRun> run_profile(ollama::OllamaClient client, std::string model,
                             std::optional<std::vector<std::uint32_t>> ctx, std::uint32_t gen_tokens,
                             BeforeSweep before_sweep);

}  // namespace kelvane::report
