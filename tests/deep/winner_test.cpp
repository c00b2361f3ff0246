#include <gtest/gtest.h>

#include <cmath>

#include "deep/deep.hpp"

namespace kelvane::deep {
namespace {

TEST(PickBestKvResult, PrefersFullyOnGpuThenSpeedThenLaterRow) {
  struct Row {
    const char* name;
    std::vector<std::pair<double, double>> rows;  // gpu_fraction, gen_tps
    std::size_t best;
  };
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
    for (auto [share, tps] : row.rows) results.push_back(KvResult{"t", share, tps, 0.0, std::nullopt});
    EXPECT_EQ(pick_best_kv_result(results), row.best);
  }
}

}  // namespace
}  // namespace kelvane::deep
