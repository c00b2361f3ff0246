/*
 * Table tests for pick_best_kv_result, which returns the index of the winning KvResult. A row
 * fully on the GPU beats any spilled row, then the larger GPU share wins, then the faster
 * generation, and a tie goes to the later row. Rows flagged gen_failed take no part, and with
 * nothing measured the answer equals the row count.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "deep/deep.hpp"

namespace kelvane::deep {
namespace {

TEST(PickBestKvResult, PrefersFullyOnGpuThenSpeedThenLaterRow) {
  struct Row {
    const char* name;
    std::vector<std::pair<double, double>> rows;  // gpu_fraction, gen_tps
    // The expected index; for "empty" this 0 is also the row count, so it names no position.
    std::size_t best;
  };
  // NaN makes every comparison false, so the two NaN rows fix which row comes out ahead when one
  // figure cannot be compared.
  const double nan = std::nan("");
  const Row rows[] = {
      {"faster full row wins", {{1.0, 40}, {1.0, 45}}, 1},
      {"tie goes to the later row", {{1.0, 45}, {1.0, 45}}, 1},
      {"full beats a faster spilled row", {{1.0, 40}, {0.8, 60}}, 0},
      {"none full: more on GPU wins", {{0.8, 40}, {0.9, 30}}, 1},
      {"none full, same share: faster wins", {{0.8, 40}, {0.8, 30}}, 0},
      {"none full, full tie: later", {{0.8, 30}, {0.8, 30}}, 1},
      {"single row", {{0.0, 0}}, 0},
      {"empty", {}, 0},
      {"three rows, two full and equal", {{1.0, 50}, {0.5, 90}, {1.0, 50}}, 2},
      {"NaN speed never counts as greater", {{1.0, nan}, {1.0, 10}}, 1},
      {"NaN share goes to the later row", {{nan, 10}, {0.5, 5}}, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<KvResult> results;
    // Only share and speed vary; the name and the remaining fields stay fixed, so they cannot sway
    // the pick.
    for (auto [share, tps] : row.rows) results.push_back(KvResult{"t", share, tps, 0.0, std::nullopt});
    EXPECT_EQ(pick_best_kv_result(results), row.best);
  }
}

// Rows whose generation sample failed take no part; with none measured the
// winner is the row count, no valid position.
TEST(PickBestKvResult, ARowWithoutAGenerationMeasurementNeverWins) {
  struct Sample {
    double share, tps;
    bool gen_failed;
  };
  struct Row {
    const char* name;
    std::vector<Sample> rows;
    std::size_t best;
  };
  const Row rows[] = {
      {"every generation failed", {{0.0, 0, true}, {0.0, 0, true}}, 2},
      {"the only row failed", {{0.0, 0, true}}, 1},
      {"a failed row no longer wins the tie", {{0.0, 0, false}, {0.0, 0, true}}, 0},
      {"a spilled measured row beats a failed one", {{0.4, 12, false}, {0.0, 0, true}}, 0},
      {"the flag decides, not the figures", {{1.0, 50, true}, {0.5, 10, false}}, 1},
      {"the rule among the measured rows, around a failed one", {{0.8, 30, false}, {0.0, 0, true}, {0.8, 30, false}}, 2},
      {"full rows among the measured", {{1.0, 60, true}, {1.0, 40, false}, {0.9, 90, false}}, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<KvResult> results;
    for (const Sample& s : row.rows) {
      KvResult r{"t", s.share, s.tps, 0.0, std::nullopt};
      // Set after the aggregate, so every other field keeps its value. In the last row this flag
      // drops the faster full row, and the full row at 40 then beats a 0.9 row at 90.
      r.gen_failed = s.gen_failed;
      results.push_back(r);
    }
    EXPECT_EQ(pick_best_kv_result(results), row.best);
  }
}

}  // namespace
}  // namespace kelvane::deep
